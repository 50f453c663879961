/*
 * Scans text first and rebuilds it only when the scan finds something to replace, so text that
 * needs no change takes one pass and no rebuilding. The scan and the rebuild share decodeRune and
 * mustEscape and have to keep agreeing, or text could go out unescaped.
 */
#include "safe.hpp"

#include "text.hpp"

namespace qz {

// A negative r, which marks an invalid byte, is not unsafe here, so callers test for it first.
bool unsafeRune(int32_t r) {
  return (r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

namespace {

bool passesThrough(int32_t r, bool block) {
  return block && (r == '\t' || r == '\n');
}

bool mustEscape(int32_t r, bool block) {
  return unsafeRune(r) && !passesThrough(r, block);
}

}  // namespace

bool isSafe(std::string_view text, bool block) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {  // printable ASCII: the common case
      ++i;
      continue;
    }
    size_t len;
    int32_t r = decodeRune(text, i, len);
    if (r < 0 || mustEscape(r, block)) return false;
    i += len;
  }
  return true;
}

namespace {

// Appends text with every byte and code point that needs it replaced.
void appendRebuilt(std::string& out, std::string_view text, bool block) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t r = decodeRune(text, i, len);
    if (r < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
    } else if (!mustEscape(r, block)) {
      out += text.substr(i, len);
    } else if (r <= 0xFF) {
      out += "\\x" + hex(static_cast<uint32_t>(r), 2);
    } else {
      out += "\\u" + hex(static_cast<uint32_t>(r), 4);
    }
    // Steps past an invalid byte as well, so the cut-short E2 80 gives two U+FFFD.
    i += len;
  }
}

}  // namespace

void appendSanitized(std::string& out, std::string_view text, bool block) {
  if (isSafe(text, block)) {
    out += text;
    return;
  }
  appendRebuilt(out, text, block);
}

SafeText::SafeText(std::string_view text, bool block) : input_(text) {
  if (isSafe(text, block)) return;
  appendRebuilt(owned_, text, block);
  rebuilt_ = true;
}

// Taking lhs by value lets a chain of joins move one string along and append to it.
std::string operator+(std::string lhs, const SafeText& rhs) {
  lhs += rhs.view();
  return lhs;
}

std::string operator+(const SafeText& lhs, std::string_view rhs) {
  std::string out;
  out.reserve(lhs.view().size() + rhs.size());
  out += lhs.view();
  out += rhs;
  return out;
}

std::string operator+(const SafeText& lhs, const SafeText& rhs) {
  return lhs + rhs.view();
}

}  // namespace qz
