#include "safe.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

struct SanitizeCase {
  const char* name;
  std::string in;
  std::string line;   // safe
  std::string block;  // safeBlock
};

TEST(Sanitize, Table) {
  const std::string kFour = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  const SanitizeCase cases[] = {
      {"empty", "", "", ""},
      {"ascii", "POST /hooks?a=1", "POST /hooks?a=1", "POST /hooks?a=1"},
      {"printable non-ascii", "caf\xC3\xA9 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"line feed", "a\nb", "a\\x0ab", "a\nb"},
      {"crlf", "a\r\nb", "a\\x0d\\x0ab", "a\\x0d\nb"},
      {"tab", "a\tb", "a\\x09b", "a\tb"},
      {"colour sequence", "\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {"delete", "\x7f", "\\x7f", "\\x7f"},
      {"C1 control as code point", "\xC2\x85", "\\x85", "\\x85"},
      {"rlo", "\xE2\x80\xAE", "\\u202e", "\\u202e"},
      {"isolate", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
      {"rlm passes", "\xE2\x80\x8F", "\xE2\x80\x8F", "\xE2\x80\x8F"},
      {"line separator passes", "\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"invalid byte then escape", "\xFF\x1b", "\xEF\xBF\xBD\\x1b", "\xEF\xBF\xBD\\x1b"},
      {"existing replacement char", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"truncated sequence", "\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above max", "\xF4\x90\x80\x80", kFour, kFour},
      {"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe(c.in), c.line) << c.name;
    EXPECT_EQ(safeBlock(c.in), c.block) << c.name;
  }
}

TEST(Sanitize, UnsafeRuneBoundaries) {
  for (int32_t r : {0x00, 0x1F, 0x7F, 0x80, 0x9F, 0x202A, 0x202E, 0x2066, 0x2069}) {
    EXPECT_TRUE(unsafeRune(r)) << r;
  }
  for (int32_t r : {0x20, 0x7E, 0xA0, 0x2029, 0x202F, 0x2065, 0x206A, 0x200E, 0xFFFD}) {
    EXPECT_FALSE(unsafeRune(r)) << r;
  }
}

TEST(Sanitize, FastPathAppendsUnchanged) {
  std::string out = "x";
  appendSanitized(out, "plain text", false);
  EXPECT_EQ(out, "xplain text");
  EXPECT_TRUE(isSafe("tab\there", true));
  EXPECT_FALSE(isSafe("tab\there", false));
}

}  // namespace
}  // namespace qz
