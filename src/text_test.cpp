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

}  // namespace
}  // namespace qz
