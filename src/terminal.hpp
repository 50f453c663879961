#pragma once
// Console output: where a command writes (its two streams), whether each is a terminal and
// whether standard output shows colour, decided once for the process at start-up; tests make
// their own, writing into strings.

#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qz {

class Palette;

// The two output streams of a command and how text is shown on them.
class Terminal {
 public:
  // Writes a whole text to one stream and reports a failure.
  using Sink = std::function<Status(std::string_view)>;
  struct Traits {
    bool stdoutIsTerminal = false;
    bool stderrIsTerminal = false;
    // Only when standard output is a terminal that can show colour.
    bool color = false;
  };

  Terminal(Sink out, Sink err, Traits traits);

  // The process's standard streams, fixed before main runs and never changed afterwards:
  // colour holds when standard output is a terminal that can show colour and NO_COLOR is
  // unset or empty.
  static const Terminal& standard();

  bool stdoutIsTerminal() const { return traits_.stdoutIsTerminal; }
  bool stderrIsTerminal() const { return traits_.stderrIsTerminal; }
  // The colours of standard output.
  Palette colors() const;

  // Text that the service, a proxy or a setting supplied, as written to a stream: on a
  // terminal, control characters, C1 codes and bidirectional controls are shown escaped (a
  // line feed and a tab pass in block mode) and printable text stays as sent; into a file or
  // a pipe the text goes unchanged.
  std::string safeOnStdout(std::string_view text, bool block = false) const;
  std::string safeOnStderr(std::string_view text, bool block = false) const;

  // Writes the whole text to standard output and reports a failure.
  Status out(std::string_view text) const { return out_(text); }
  // Writes the whole text to standard error, ignoring a failure.
  void err(std::string_view text) const { (void)err_(text); }

 private:
  Sink out_;
  Sink err_;
  Traits traits_;
};

// The same on the process's standard streams (Terminal::standard()).
std::string safeOnStdout(std::string_view text);
std::string safeOnStderr(std::string_view text, bool block = false);
// Writes the whole text to standard output / standard error, ignoring write errors.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
// Writes the whole text to standard output and reports a failure.
Status writeOutChecked(std::string_view text);

}  // namespace qz
