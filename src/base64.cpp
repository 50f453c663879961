#include "base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "text.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#include <immintrin.h>
#define QZ_BASE64_AVX2 1
#endif

namespace qz {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kSkip = -2;     // line breaks inside the text
constexpr int8_t kInvalid = -1;  // anything else outside the alphabet

constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = int8_t(i);
  t['\r'] = t['\n'] = kSkip;
  return t;
}();

// A character's six bits already shifted to their place in its group of four (the first
// character's table, shifted by 18, and so on), or kNotPlain for anything else, padding and
// line breaks included: a group decodes with four look-ups and three ors.
constexpr uint32_t kNotPlain = 1u << 31;
using GroupTable = std::array<uint32_t, 256>;
constexpr std::array<GroupTable, 4> kGroupTables = [] {
  std::array<GroupTable, 4> t{};
  for (int pos = 0; pos < 4; ++pos) {
    t[pos].fill(kNotPlain);
    for (int i = 0; i < 64; ++i) {
      t[pos][static_cast<unsigned char>(kBase64Alphabet[i])] = uint32_t(i) << (18 - 6 * pos);
    }
  }
  return t;
}();

inline uint32_t plainGroup(const unsigned char* in) {
  return kGroupTables[0][in[0]] | kGroupTables[1][in[1]] | kGroupTables[2][in[2]] |
         kGroupTables[3][in[3]];
}

#ifdef QZ_BASE64_AVX2
// Decodes blocks of 32 characters, 24 bytes each, while at least 40 characters are left, and
// stops at the first block holding anything outside the alphabet (padding and line breaks
// included): those are the scalar code's. Returns the characters decoded. Each 32-byte store
// ends within the text just read, so in place it overwrites nothing unread; and with 40 left
// a separate out has room for it (text.size() / 4 * 3 + 3 bytes). The store's last eight
// bytes are junk that what is decoded next overwrites.
__attribute__((target("avx2"))) size_t decodeBase64AVX2(const unsigned char* in, size_t n,
                                                        char* out) {
  // A character is in the alphabet when its low nibble's bits and its high nibble's have none
  // in common. Bit 0: a high nibble with none of the alphabet (every low nibble has it); 1: 0x2_
  // but "+" and "/"; 2: 0x3_ past "9"; 3: "@" and "`"; 4: 0x5_ and 0x7_ past "Z" and "z".
  const __m256i lowBits =
      _mm256_setr_epi8(0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17,
                       0x17, 0x17, 0x15, 0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                       0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
  const __m256i highBits =
      _mm256_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01,
                       0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01,
                       0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  // What a character's value differs from it by, by its high nibble, with "/" moved down one
  // place to tell it from "+".
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pairs = _mm256_set1_epi32(0x01400140);  // a << 6 | b and c << 6 | d
  const __m256i quads = _mm256_set1_epi32(0x00011000);  // ab << 12 | cd
  // Each group's three bytes, highest first, packed to the front of its half...
  const __m256i bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // ...and the two halves' twelve joined.
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (char* o = out; i + 40 <= n; i += 32, o += 24) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lowBits, _mm256_and_si256(c, nibble)),
                                   _mm256_shuffle_epi8(highBits, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    __m256i at = _mm256_add_epi8(high, _mm256_cmpeq_epi8(c, slash));
    __m256i v = _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, at));
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, bytes), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  }
  return i;
}

// Zero until dynamic initialisation, so a caller before that takes the scalar path.
const bool kHaveAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  auto in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    const char quad[4] = {kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 63],
                          kBase64Alphabet[(v >> 6) & 63], kBase64Alphabet[v & 63]};
    std::memcpy(o, quad, 4);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto n = decodeBase64To(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<size_t> decodeBase64To(std::string_view text, char* out) {
  // Each group of four characters becomes at most three bytes, written behind the reading
  // position: out may be the text's own storage.
  char* o = out;
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
#ifdef QZ_BASE64_AVX2
  if (kHaveAVX2 && n >= 40 && vectorCode()) {
    i = decodeBase64AVX2(in, n, out);
    o += i / 4 * 3;
  }
#endif
  // Two whole plain groups at a time, their six bytes stored as one word of eight. The two
  // extra bytes are overwritten by the next bytes decoded, and they land on input already
  // read, or within the room a separate out has.
  for (; i + 8 <= n; i += 8, o += 6) {
    uint32_t first = plainGroup(in + i), second = plainGroup(in + i + 4);
    if ((first | second) & kNotPlain) break;
    uint64_t word = (uint64_t(first) << 24 | second) << 16;  // the bytes from the top down
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(o, &word, 8);
  }
  uint32_t acc = 0;
  int held = 0;  // characters of the current group of four
  while (i < n) {
    if (held == 0 && i + 4 <= n) {
      // A whole group without line breaks or padding.
      uint32_t v = plainGroup(in + i);
      if ((v & kNotPlain) == 0) {
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
        i += 4;
        continue;
      }
    }
    int8_t v = kBase64Values[in[i]];
    if (v == kInvalid) break;
    ++i;
    if (v == kSkip) continue;
    acc = acc << 6 | uint32_t(v);
    if (++held == 4) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>(acc >> 8);
      *o++ = static_cast<char>(acc);
      acc = 0;
      held = 0;
    }
  }
  if (i < n) {
    // Padding: "xx==" or "xxx=", then nothing but line breaks.
    if (text[i] != '=' || held < 2) return std::nullopt;
    int pads = 4 - held;
    for (; i < n; ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || pads == 0) return std::nullopt;
      --pads;
    }
    if (pads != 0) return std::nullopt;
    if (held == 2) {
      *o++ = static_cast<char>(acc >> 4);
    } else {
      *o++ = static_cast<char>(acc >> 10);
      *o++ = static_cast<char>(acc >> 2);
    }
  } else if (held != 0) {
    return std::nullopt;  // the last group lacks its padding
  }
  return static_cast<size_t>(o - out);
}

}  // namespace qz
