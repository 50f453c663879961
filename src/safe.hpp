#pragma once
// Makes text from the network safe to print on a terminal: control characters and bidi
// controls become visible escapes, invalid UTF-8 bytes become U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

bool unsafeRune(int32_t r);
// True when text is valid UTF-8 with nothing to escape (a scan, no allocation).
bool isSafe(std::string_view text, bool block);
// Appends the terminal-safe form of text to out; text that needs nothing is appended as is,
// so a line can be built without an intermediate copy.
void appendSanitized(std::string& out, std::string_view text, bool block);
std::string sanitize(std::string_view text, bool block);
// One-line fields: methods, paths, header names and values, messages from the service.
inline std::string safe(std::string_view text) {
  return sanitize(text, false);
}
// Multi-line text: bodies. Tabs and line feeds pass through.
inline std::string safeBlock(std::string_view text) {
  return sanitize(text, true);
}

}  // namespace qz
