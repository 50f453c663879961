#include "text.hpp"

#include <gtest/gtest.h>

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

TEST(Runes, ValidUTF8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", true},
      {"caf\xE9", false},         // Latin-1
      {"\xED\xA0\x80", false},    // an encoded surrogate
      {"\xC0\xAF", false},        // overlong
      {"ok\xF0\x9F\x9A", false},  // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUTF8(in), want) << in;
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
