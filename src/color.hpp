#pragma once
// Terminal colour: SGR sequences around text when colour is on, the text alone when it is off.

#include <string>
#include <string_view>

#include "terminal.hpp"

namespace qz {

// The colours of one output stream, on or off as that stream's terminal decided.
class Palette {
 public:
  explicit Palette(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  // Wraps text in an SGR sequence when colour is on; otherwise returns it unchanged.
  std::string paint(std::string_view code, std::string_view text) const;
  std::string bold(std::string_view text) const { return paint("1", text); }
  std::string dim(std::string_view text) const { return paint("2", text); }
  std::string red(std::string_view text) const { return paint("31", text); }
  std::string green(std::string_view text) const { return paint("32", text); }
  std::string yellow(std::string_view text) const { return paint("33", text); }

 private:
  bool enabled_;
};

// The same on the process's standard output (Terminal::standard()), for code that writes
// there directly.
std::string paint(std::string_view code, std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string red(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace qz
