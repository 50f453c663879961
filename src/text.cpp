/*
 * Decodes and encodes UTF-8 one code point at a time, and builds validation, counting, quoting and
 * trimming on that one decoder. decodeRune reports a bad byte as -1 with len 1, so a loop that
 * adds len moves forward even over broken text, and each caller decides what -1 means: refuse,
 * count, escape or keep. The only shared state is an atomic switch for the SSE2 scan, which
 * changes how validUTF8 skips ASCII but not its answer.
 */
#include "text.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>

#include "printable_ranges.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qz {

// Needs i < s.size(), as s[i] is read unchecked. len is set to 1 first so that each failing return
// leaves a usable step.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  int32_t r;
  int32_t min;
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms, and 80 to BF are
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The lead byte itself counts among the bytes left, hence <=: with two bytes left and need 2,
  // the sequence is cut short.
  if (s.size() - i <= static_cast<size_t>(need)) return -1;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: for C3 A9, r goes from 3 to (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // The byte patterns alone still admit bad values: E0 80 AF gives 0x2F, below min 0x800, and ED
  // A0 80 gives the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = need + 1;
  return r;
}

void appendRune(std::string& out, int32_t r) {
  // What UTF-8 cannot encode, decodeRune's -1 included, becomes U+FFFD, so the bytes appended are
  // well-formed.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // For U+1F680 the four bytes come out as F0 9F 9A 80.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Relaxed access is enough, since the flag guards no other data and a scan gives a valid stopping
// place with either value.
std::atomic<bool> vectorOn{true};

// Where the run of ASCII from s[i] ends, or some place before its end: most text is ASCII, so
// it is stepped over 16 bytes at a time with SSE2, then eight, and the last few bytes are left
// to the caller.
size_t skipASCII(std::string_view s, size_t i) {
#if defined(__x86_64__) || defined(_M_X64)
  if (vectorOn.load(std::memory_order_relaxed)) {
    for (; i + 16 <= s.size(); i += 16) {
      // The mask holds the top bit of each byte, the lowest address in bit 0, so its trailing
      // zeros count the ASCII bytes before the first other one: mask 0x0008 stops at i + 3. The
      // load needs no alignment.
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))));
      if (mask != 0) return i + std::countr_zero(mask);
    }
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    // The copy avoids an unaligned read. A set top bit stops the scan at the start of the word,
    // not at the byte, so byte order does not matter.
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  return i;
}

}  // namespace

bool vectorCode() {
  return vectorOn.load(std::memory_order_relaxed);
}

void setVectorCode(bool on) {
  vectorOn.store(on, std::memory_order_relaxed);
}

// skipASCII may stop while ASCII bytes remain, so decodeRune must accept those too; the skip is
// tried again after each decoded sequence. Empty text is valid.
bool validUTF8(std::string_view s) {
  for (size_t i = skipASCII(s, 0); i < s.size(); i = skipASCII(s, i)) {
    size_t len;
    if (decodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    // The result is ignored on purpose: an invalid byte has len 1 and so counts as one.
    decodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string hex(uint32_t n, int width) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The body runs at least once, so zero gives "0". The width is a minimum: a longer number keeps
  // all its digits.
  do {
    out.insert(out.begin(), digits[n & 0xF]);
    n >>= 4;
  } while (n != 0);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

namespace {

// Printable in the sense of a quoted message: what the Unicode character database calls a
// letter, mark, number, punctuation or symbol, and the ASCII space.
bool printable(int32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;  // the common case
  // Finds the first range that starts beyond r, so only the range before it can hold r. This
  // relies on the table being sorted and free of overlaps.
  auto it = std::upper_bound(std::begin(unicode::printableRanges),
                             std::end(unicode::printableRanges), static_cast<uint32_t>(r),
                             [](uint32_t v, const unicode::RuneRange& x) { return v < x.first; });
  return it != std::begin(unicode::printableRanges) && static_cast<uint32_t>(r) <= (it - 1)->last;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      // Escapes the byte itself, as r is -1 here.
      out += "\\x" + hex(static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x" + hex(static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u" + hex(static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U" + hex(static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so different sizes settle it. Bytes outside A
  // to Z are compared as they are.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The -1 of an invalid byte ends here and is not white space, so trimSpace keeps such bytes.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // One forward pass, as decodeRune only reads forward. begin stays at s.size() until the first
  // character that is not white space, and end follows the latest one: "  a b  " gives begin 2,
  // end 5. All white space leaves begin >= end. The result points into the caller's text.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t r = decodeRune(s, i, len);
    if (!isSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace qz
