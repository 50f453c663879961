#pragma once
// Console output: the standard streams set up once at start-up, the colour decision, and
// writing whole texts to standard output and standard error.

#include <string>
#include <string_view>

#include "error.hpp"

namespace qz {

// Fixed before main runs, never changed afterwards. colorEnabled holds when standard output
// is a terminal that can show colour and NO_COLOR is unset or empty.
extern const bool stdoutIsTerminal;
extern const bool colorEnabled;
// Standard error is a terminal; decides only how outside text is shown there.
extern const bool stderrIsTerminal;

// Text that the service, a proxy or a setting supplied, as written to a stream: on a
// terminal, control characters, C1 codes and bidirectional controls are shown escaped (a line
// feed and a tab pass in block mode) and printable text stays as sent; into a file or a pipe
// the text goes unchanged.
std::string safeOnStdout(std::string_view text);
std::string safeOnStderr(std::string_view text, bool block = false);

// Writes the whole text to standard output / standard error, ignoring write errors.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
// Writes the whole text to standard output and reports a failure.
Status writeOutChecked(std::string_view text);

}  // namespace qz
