/*
 * Pins down the exact text that the API layer's helper functions return, without making a REST
 * call. The refusal message is checked through a table of 401 bodies, and the status texts, header
 * names and user agent by direct comparison. The browser opener is given only links it must
 * refuse, so a passing run launches nothing. The tests share no changing state and can run in any
 * order.
 */
#include "api.hpp"

#include <gtest/gtest.h>

#include "version.hpp"

namespace qz {
namespace {

const std::string signIn = "not signed in, or the token was revoked. Run: qz login";

TEST(Unauthorized, WordsTheRefusal) {
  struct Case {
    std::optional<std::string> body;
    std::string want;
  };
  // The JSON object placed after this padding is 46 bytes long. With 4050 spaces before it, its
  // closing brace is byte 4096 and still counts; with 4051 the brace is byte 4097, so the value is
  // incomplete and the sign-in message is expected.
  const std::string pad(4096, ' ');
  const Case cases[] = {
      {std::nullopt, signIn},
      {"", signIn},
      {"<html>no</html>", signIn},
      {R"({"error":"on the waitlist","not_invited":true})", "on the waitlist"},
      {R"({"ERROR":"case does not matter","Not_Invited":true})", "case does not matter"},
      {R"({"error":"on the waitlist","not_invited":false})", signIn},
      {R"({"error":"on the waitlist"})", signIn},
      {R"({"error":"","not_invited":true})", signIn},
      // A value of the wrong kind spoils the whole record.
      {R"({"error":"on the waitlist","not_invited":"yes"})", signIn},
      // Terminal controls from the service are made visible, not obeyed.
      {"{\"error\":\"wait\\u001b[2Jlist\",\"not_invited\":true}", "wait\\x1b[2Jlist"},
      // Only the first 4096 bytes are read: a value that ends later is not a value.
      {R"({"not_invited":true,"error":")" + std::string(5000, 'x') + R"("})", signIn},
      {pad.substr(0, 4096 - 46) + R"({"error":"on the waitlist","not_invited":true})",
       "on the waitlist"},
      {pad.substr(0, 4096 - 45) + R"({"error":"on the waitlist","not_invited":true})", signIn},
      // What follows the first value is never looked at.
      {R"({"error":"first","not_invited":true} trailing junk)", "first"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> body;
    // An absent body stays nullopt, distinct from an empty one. The view borrows from the table,
    // which outlives the call.
    if (c.body) body = *c.body;
    EXPECT_EQ(unauthorized(body), c.want) << (c.body ? c.body->substr(0, 80) : "(none)");
  }
}

TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(statusText(500), "500 Internal Server Error");
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(402), "402 Payment Required");
  EXPECT_EQ(statusText(304), "304 Not Modified");
  EXPECT_EQ(statusText(418), "418 I'm a teapot");
  // 599 has no standard phrase, so the code stands alone, without a trailing space.
  EXPECT_EQ(statusText(599), "599");
}

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  EXPECT_EQ(canonicalHeaderKey("content-length"), "Content-Length");
  EXPECT_EQ(canonicalHeaderKey("X-REQUEST-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
}

TEST(OpenBrowser, RefusesEverythingButWebLinks) {
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:privacy", "ftp://example.com/x",
        "", "not a url", "/relative/path", "smb://host/share"}) {
    auto st = openBrowser(url);
    ASSERT_FALSE(st) << url;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(st.error().msg.rfind("not a web link: ", 0), 0u) << url;
  }
}

TEST(UserAgent, NamesTheBuild) {
  EXPECT_EQ(userAgent(), std::string("duskferry-cli/") + buildVersion);
}

}  // namespace
}  // namespace qz
