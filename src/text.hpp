#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

// A value as a double-quoted string with backslash escapes (the "%q" form of messages):
// quotes, backslashes, control and other non-printable characters and invalid UTF-8 bytes
// are escaped; printable text passes unchanged.
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len to the bytes
// used; an invalid sequence (stray continuation, truncated, overlong, surrogate, above
// U+10FFFF) yields -1 with len 1.
int32_t decodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, int32_t r);
// Whether s is well-formed UTF-8 throughout.
bool validUTF8(std::string_view s);
// Number of code points in s, counting each invalid byte as one.
size_t runeCount(std::string_view s);

// Whether the vector loops (SSE2 over UTF-8, AVX2 over base64) may run, each where the
// processor has its instructions; off, the scalar code does all the work. On by default; the
// tests turn it off to run the scalar paths on a machine that has the instructions.
bool vectorCode();
void setVectorCode(bool on);

// Lower-case hexadecimal of n, zero-padded to width digits.
std::string hex(uint32_t n, int width);

// White space as Unicode defines it (tab, line feed, U+0085, U+00A0, U+2000 to U+200A, ...).
bool isSpaceRune(int32_t r);
// s without white space (in the Unicode sense) at either end.
std::string_view trimSpace(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// ASCII-only case-insensitive comparison (header and JSON key names).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace qz
