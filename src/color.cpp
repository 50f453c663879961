#include "color.hpp"

namespace qz {

std::string paint(std::string_view code, std::string_view text) {
  if (!colorEnabled) return std::string(text);
  std::string out;
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string bold(std::string_view text) {
  return paint("1", text);
}
std::string dim(std::string_view text) {
  return paint("2", text);
}
std::string red(std::string_view text) {
  return paint("31", text);
}
std::string green(std::string_view text) {
  return paint("32", text);
}
std::string yellow(std::string_view text) {
  return paint("33", text);
}

}  // namespace qz
