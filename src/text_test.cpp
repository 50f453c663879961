#include "text.hpp"

#include <gtest/gtest.h>

#include "test_platform.hpp"

namespace qz {
namespace {

TEST(Quote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"Login", "\"Login\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"bogus\x1bword", "\"bogus\\x1bword\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xAE", "\"\\u202e\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"a b", "\"a b\""},
      // Printability comes from the Unicode character database.
      {"\xCD\xB7", "\"\xCD\xB7\""},          // U+0377, a letter
      {"\xCD\xB8", "\"\\u0378\""},           // U+0378, unassigned
      {"\xC2\xA0", "\"\\u00a0\""},           // U+00A0, a space other than ASCII's
      {"\xC2\xAD", "\"\\u00ad\""},           // U+00AD, a format character
      {"\xCC\x81", "\"\xCC\x81\""},          // U+0301, a combining mark
      {"\xE2\x80\xA8", "\"\\u2028\""},       // U+2028, line separator
      {"\xEE\x80\x80", "\"\\ue000\""},       // U+E000, private use
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD, a symbol
      {"\xEF\xBF\xBF", "\"\\uffff\""},       // U+FFFF, a non-character
      {"\xE4\xB8\x80\xE9\xBF\xBF", "\"\xE4\xB8\x80\xE9\xBF\xBF\""},  // U+4E00, U+9FFF
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // U+1F600, an emoji
      {"\xF0\xB1\x8D\x90", "\"\xF0\xB1\x8D\x90\""},                  // U+31350, new in Unicode 15
      {"\xF0\xAF\xBF\xBF", "\"\\U0002ffff\""},                       // U+2FFFF, unassigned
      {"\xF4\x8F\xBF\xBD", "\"\\U0010fffd\""},                       // U+10FFFD, private use
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Runes, CountAndEncode) {
  EXPECT_EQ(runeCount("caf\xC3\xA9"), 4u);
  EXPECT_EQ(runeCount("\xFF\xFE"), 2u);
  std::string s;
  appendRune(s, 0x1F680);
  EXPECT_EQ(s, "\xF0\x9F\x9A\x80");
}

// The UTF-8 tables run through the SSE2 steps and the scalar code alike.
using ValidUTF8 = testing::BothPaths;
INSTANTIATE_TEST_SUITE_P(Paths, ValidUTF8, ::testing::Bool(), testing::pathName);

TEST_P(ValidUTF8, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", true},
      {"caf\xE9", false},         // Latin-1
      {"\xED\xA0\x80", false},    // an encoded surrogate
      {"\xC0\xAF", false},        // overlong
      {"ok\xF0\x9F\x9A", false},  // cut short
      // Across the eight-byte steps taken over ASCII.
      {"abcdefg\xC3\xA9"
       "abcdefgh",
       true},
      {"abcdefghijklmno\xE9", false},
      {"abcdefgh\xF0\x9F\x9A\x80"
       "abcdefgh\xC3",
       false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUTF8(in), want) << in;
}

// A sequence at every place of ASCII around the 16- and 8-byte steps taken over it, and a stray
// byte after a valid sequence, where the steps resume.
TEST_P(ValidUTF8, AtEveryPosition) {
  const std::pair<std::string_view, bool> sequences[] = {
      {"\x7F", true},              // the last ASCII
      {"\xC3\xA9", true},          // U+00E9
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x9A\x80", true},  // U+1F680
      {"\x80", false},             // a stray continuation
      {"\xE9", false},             // Latin-1
      {"\xFF", false},             // never in UTF-8
      {"\xC3", false},             // cut short
      {"\xF0\x9F\x9A", false},     // cut short
      {"\xED\xA0\x80", false},     // an encoded surrogate
  };
  for (size_t len : {7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 65}) {
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& [seq, want] : sequences) {
        std::string s(len, 'a');
        s.insert(at, seq);
        EXPECT_EQ(validUTF8(s), want) << len << " " << at << " " << quote(s);
      }
      for (size_t stray = at; stray <= len; ++stray) {
        std::string s(len, 'a');
        s.insert(stray, "\x80");
        s.insert(at, "\xC3\xA9");
        EXPECT_FALSE(validUTF8(s)) << quote(s);
      }
    }
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xFFx ", "\xFFx"},                 // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qz
