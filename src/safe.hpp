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

// The terminal-safe form of a text. Most text needs no change: then it is the input itself,
// neither copied nor allocated, so it must not outlive the input (use it within the
// expression, or take str()). Only text that needs a change is rebuilt, and then owned.
class SafeText {
 public:
  SafeText(std::string_view text, bool block);
  std::string_view view() const { return rebuilt_ ? std::string_view(owned_) : input_; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::string_view input_;
  std::string owned_;
  bool rebuilt_ = false;
};

// Joining with plain text, so a line reads as it would with strings.
std::string operator+(std::string lhs, const SafeText& rhs);
std::string operator+(const SafeText& lhs, std::string_view rhs);
std::string operator+(const SafeText& lhs, const SafeText& rhs);

inline SafeText sanitize(std::string_view text, bool block) {
  return SafeText(text, block);
}
// One-line fields: methods, paths, header names and values, messages from the service.
inline SafeText safe(std::string_view text) {
  return SafeText(text, false);
}
// Multi-line text: bodies. Tabs and line feeds pass through.
inline SafeText safeBlock(std::string_view text) {
  return SafeText(text, true);
}

}  // namespace qz
