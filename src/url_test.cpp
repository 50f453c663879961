#include "url.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(EscapePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/orders", "/orders"},
      {"/a b", "/a%20b"},
      {"/what?", "/what%3F"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/keep-._~$&+,/:;=@AZaz09", "/keep-._~$&+,/:;=@AZaz09"},
      {"/#%!'()*[]\"<>\\^`{|}", "/%23%25%21%27%28%29%2A%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\0\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePath(in), want) << in;
}

TEST(EscapeQueryComponent, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"Az09-._~", "Az09-._~"},
      {"a+b&c=d/e?f#", "a%2Bb%26c%3Dd%2Fe%3Ff%23"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQueryComponent(in), want) << in;
}

TEST(EncodeQuery, KeysInByteOrderBothSidesEscaped) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"q", "a b"}, {"limit", "20"}, {"failed", "1"}}),
            "failed=1&limit=20&q=a+b");
  EXPECT_EQ(encodeQuery({{"b&k", "v=1"}, {"A", ""}}), "A=&b%26k=v%3D1");
}

}  // namespace
}  // namespace qz
