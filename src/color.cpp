/*
 * Wraps text in SGR colour sequences. Palette::paint() does the work, and the free functions reach
 * it through the palette of the standard output's terminal.
 */
#include "color.hpp"

namespace qz {

std::string Palette::paint(std::string_view code, std::string_view text) const {
  if (!enabled_) return std::string(text);
  std::string out;
  // The 7 covers the fixed bytes: 2 to open, 1 for the m and 4 for the reset.
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  // The reset clears every attribute, so painted text placed inside other painted text ends the
  // outer colour too.
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view code, std::string_view text) {
  return Terminal::standard().colors().paint(code, text);
}
std::string bold(std::string_view text) {
  return Terminal::standard().colors().bold(text);
}
std::string dim(std::string_view text) {
  return Terminal::standard().colors().dim(text);
}
std::string red(std::string_view text) {
  return Terminal::standard().colors().red(text);
}
std::string green(std::string_view text) {
  return Terminal::standard().colors().green(text);
}
std::string yellow(std::string_view text) {
  return Terminal::standard().colors().yellow(text);
}

}  // namespace qz
