#include "url.hpp"

#include <array>

namespace qz {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

using ByteSet = std::array<bool, 256>;

constexpr ByteSet unreservedWith(std::string_view extra) {
  ByteSet t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr ByteSet kPathKeeps = unreservedWith("$&+,/:;=@");
constexpr ByteSet kQueryKeeps = unreservedWith("");

// Copies s, percent-encoding every byte outside keep; spaceAsPlus writes a space as "+".
std::string percentEncode(std::string_view s, const ByteSet& keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (keep[b]) {
      out += ch;
    } else if (b == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) {
  return percentEncode(path, kPathKeeps, false);
}

std::string escapeQueryComponent(std::string_view s) {
  return percentEncode(s, kQueryKeeps, true);
}

std::string encodeQuery(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(key);
    out += '=';
    out += escapeQueryComponent(value);
  }
  return out;
}

}  // namespace qz
