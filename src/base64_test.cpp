#include "base64.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_platform.hpp"

namespace qz {
namespace {

// Each table runs through the AVX2 blocks (where the processor has them) and the scalar code.
using Base64 = testing::BothPaths;
INSTANTIATE_TEST_SUITE_P(Paths, Base64, ::testing::Bool(), testing::pathName);

TEST_P(Base64, RoundTripAndStrictness) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {"hello?>", "aGVsbG8/Pg=="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(encodeBase64(raw), text);
    EXPECT_EQ(decodeBase64(text), raw) << text;
  }
  EXPECT_EQ(decodeBase64("Zm9v\r\nYg=\n="), "foob");
  EXPECT_EQ(decodeBase64("Zm9=\n"), "fo");  // trailing bits need not be zero
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zg==x", "Zm9v!", "Zm 9v", "Zm9v-_"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

// Every length and every place of a line break or a bad character, through the 32-character
// blocks, the whole-word path and the group-at-a-time path alike, decoded in place and into a
// buffer of its own.
TEST_P(Base64, EveryLengthAndPosition) {
  std::string raw;
  for (int i = 0; i < 100; ++i) raw += static_cast<char>(i * 37 + 11);
  for (size_t len = 0; len <= raw.size(); ++len) {
    std::string bytes = raw.substr(0, len);
    std::string text = encodeBase64(bytes);
    ASSERT_EQ(decodeBase64(text), bytes) << len;
    std::string inPlace = text;
    auto n = decodeBase64To(inPlace, inPlace.data());
    ASSERT_TRUE(n) << len;
    EXPECT_EQ(inPlace.substr(0, *n), bytes) << len;
    // Into a separate buffer of just the room promised (the sanitizers watch its end).
    std::vector<char> room(text.size() / 4 * 3 + 3);
    n = decodeBase64To(text, room.data());
    ASSERT_TRUE(n) << len;
    EXPECT_EQ(std::string(room.data(), *n), bytes) << len;
    for (size_t at = 0; at <= text.size(); ++at) {
      std::string broken = text;
      broken.insert(at, "\r\n");
      EXPECT_EQ(decodeBase64(broken), bytes) << broken;
      if (at < text.size() && text[at] != '=') {
        std::string bad = text;
        bad[at] = '*';
        EXPECT_FALSE(decodeBase64(bad)) << bad;
        if (at + 4 < text.size()) {  // padding before the last group
          bad[at] = '=';
          EXPECT_FALSE(decodeBase64(bad)) << bad;
        }
      }
    }
  }
}

// Every byte at every place of the first three blocks of 32 characters: a character of the
// alphabet decodes to what encodes back to the same text, a line break is passed over, padding
// is padding only in the last place, and anything else fails.
TEST_P(Base64, EveryByteAtEveryPosition) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  for (int i = 0; i < 72; ++i) raw += static_cast<char>(i * 101 + 7);
  const std::string text = encodeBase64(raw);
  ASSERT_EQ(text.size(), 96u);  // no padding
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      if (c == '\r' || c == '\n') {
        changed.insert(at, 1, c);
        EXPECT_EQ(decodeBase64(changed), raw) << b << " at " << at;
      } else if (alphabet.find(c) != std::string_view::npos) {
        changed[at] = c;
        auto bytes = decodeBase64(changed);
        ASSERT_TRUE(bytes) << changed;
        EXPECT_EQ(encodeBase64(*bytes), changed);
      } else if (c == '=' && at == text.size() - 1) {
        changed[at] = c;
        EXPECT_EQ(decodeBase64(changed), raw.substr(0, raw.size() - 1));
      } else {
        changed[at] = c;
        EXPECT_FALSE(decodeBase64(changed)) << b << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qz
