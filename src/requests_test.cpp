/*
 * Checks the text and JSON forms of the records, the parsing of request ids and header flags, the
 * query of a listing and the object of edits sent with a replay. The functions are called directly
 * and no service is involved. Record tests start from JSON text, decode it, and compare either the
 * JSON written back or the error message. Several tests run through a table in which each row
 * stands for one rule or boundary.
 */
#include "requests.hpp"

#include <gtest/gtest.h>

#include "color.hpp"
#include "text.hpp"

namespace qz {
namespace {

TEST(Outcome, TextFormFirstRuleDecides) {
  auto make = [](std::optional<int64_t> status, std::optional<int64_t> ms,
                 std::optional<std::string> error) {
    outcome o;
    o.Status = status;
    o.MS = ms;
    o.Error = std::move(error);
    return o;
  };
  // 399 and 400 pin the point where the colour changes. An Error of "" still counts as a failure
  // and leaves a trailing space, and control characters in an error must come out as visible text.
  const std::vector<std::pair<outcome, std::string>> cases = {
      {make(200, 12, std::nullopt), green("200") + dim(" 12 ms")},
      {make(399, 0, std::nullopt), green("399") + dim(" 0 ms")},
      {make(400, 3, std::nullopt), yellow("400") + dim(" 3 ms")},
      {make(404, std::nullopt, std::nullopt), yellow("404")},
      {make(502, 9, "boom"), red("failed") + " boom"},
      {make(std::nullopt, std::nullopt, ""), red("failed") + " "},
      {make(std::nullopt, std::nullopt, "a\x1b[31m\n"), red("failed") + " a\\x1b[31m\\x0a"},
      {make(std::nullopt, 5, std::nullopt), dim("not sent")},
  };
  for (const auto& [o, want] : cases) EXPECT_EQ(o.String(), want);
}

TEST(RequestID, AcceptsPositiveDecimalIdsOnly) {
  const char* usage = "usage: qz request <id>";
  // The last word is the largest int64_t; the refused list below holds the number one above it.
  for (auto [word, want] :
       std::vector<std::pair<std::string, int64_t>>{{"42", 42},
                                                    {"#42", 42},
                                                    {"+42", 42},
                                                    {"#+42", 42},
                                                    {"9223372036854775807", INT64_MAX}}) {
    auto id = requestID({word}, usage);
    ASSERT_TRUE(id) << word << ": " << id.error().msg;
    EXPECT_EQ(*id, want);
  }
  // The words fail at different points: "##42" keeps one "#", "+-3" loses its plus and parses as
  // -3, and " 42" fails because from_chars skips no spaces.
  for (std::string word : {"##42", "#", "", "0", "-3", "+-3", "++3", "4.2", "42abc", " 42", "0x2a",
                           "1_000", "9223372036854775808", "#\x1b"}) {
    auto id = requestID({word}, usage);
    ASSERT_FALSE(id) << word;
    EXPECT_EQ(id.error().msg, quote(word) + " is not a request id (see qz requests)");
  }
  // No word and two words both fail on the count, before any parsing, so the error is the usage
  // text alone.
  for (auto words : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
    auto id = requestID(words, usage);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().msg, usage);
  }
}

TEST(RequestsQuery, KeysInByteOrderEscapedLimitAlwaysSent) {
  // Starts from a default filter, so a row names only what differs from it.
  auto with = [](auto change) {
    requestsFilter f;
    change(f);
    return f;
  };
  // A before of -5 is dropped while a limit of -1 or 0 is sent. The last row is filled by
  // position: endpoint, limit, before, q, failed, replayed. In its query "~" stays as it is and
  // the two bytes of "é" are escaped one by one.
  struct Case {
    requestsFilter f;
    std::string want;
  } cases[] = {
      {{}, "limit=20"},
      {with([](auto& f) { f.limit = 500; }), "limit=500"},
      {with([](auto& f) { f.limit = -1, f.before = -5; }), "limit=-1"},
      {with([](auto& f) { f.q = "a b", f.failed = true; }), "failed=1&limit=20&q=a+b"},
      {with([](auto& f) { f = {"my ep/&", 0, 17, "x=y~\xC3\xA9", true, true}; }),
       "before=17&endpoint=my+ep%2F%26&failed=1&limit=0&q=x%3Dy~%C3%A9&replayed=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestsQuery(c.f), c.want);
}

TEST(HeaderFlags, SplitAtTheFirstColonAndTrim) {
  headerFlags h;
  // "X-A" is set twice and the later, trimmed "3" must win, while "x-a" stays a name of its own.
  // "X-Trace: a:b" shows that only the first colon splits.
  for (const char* v : {"X-A: 1", "x-a: 2", "X-A:  3 ", "X-Trace: a:b", "X-Empty:", "\tY :z"}) {
    h.Set(v);
  }
  // String gives the values as they were set, untrimmed and with duplicates; trimming belongs to
  // parse.
  EXPECT_EQ(h.String(), "X-A: 1, x-a: 2, X-A:  3 , X-Trace: a:b, X-Empty:, \tY :z");
  auto parsed = h.parse();
  ASSERT_TRUE(parsed);
  const std::map<std::string, std::string> want = {
      {"X-A", "3"}, {"X-Empty", ""}, {"X-Trace", "a:b"}, {"Y", "z"}, {"x-a", "2"}};
  EXPECT_EQ(*parsed, want);
  EXPECT_EQ(headerFlags{}.String(), "");

  // A name that is empty after trimming is refused, and the no-break space, bytes C2 A0, counts as
  // a space here.
  for (const char* bad : {"NoColon", " : v", "\xC2\xA0:v", ""}) {
    auto r = headerFlags{{bad}}.parse();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "header " + quote(bad) + " must look like 'Name: value'");
  }
}

TEST(ReplayEdits, CompactObjectWithKeysInByteOrder) {
  // Absent edits are left out rather than written as null, so no edits at all give an empty
  // object.
  EXPECT_EQ(json::write(toJSON(replayEdits{})), "{}");
  replayEdits e;
  e.URL = "https://x/?a=1&b=<2>";
  e.Target = "url";
  // A present false must be written: for this member, absent means unchanged.
  e.Resign = false;
  e.Path = "/p?q=1";
  e.Method = "PUT";
  e.Headers = std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}};
  e.Body = "hi\xff";
  EXPECT_EQ(json::write(toJSON(e)),
            "{\"body\":\"hi\\ufffd\",\"headers\":{\"A\":\"1\",\"b\":\"2\"},\"method\":\"PUT\","
            "\"path\":\"/p?q=1\",\"resign\":false,\"target\":\"url\","
            "\"url\":\"https://x/?a=1\\u0026b=\\u003c2\\u003e\"}");
}

// Some callers dereference the result unchecked, so the text they pass must be valid JSON.
Result<json::Value> parsed(std::string_view text) {
  return json::parse(text);
}

TEST(Records, DetailRoundTripsItsKeysOnly) {
  // Keys in another case and order, an unknown key, and absent members.
  auto v = parsed(R"({"ID": 7, "extra": 1, "Method": "POST", "path": "/hook",
    "received_at": "2026-03-07T10:35:03.500+01:00",
    "latest": {"status": 200, "ms": null},
    "headers": [{"name": "Authorization", "masked": true}],
    "body": null, "body_base64": "", "signature": null, "replay_list": []})");
  ASSERT_TRUE(v);
  auto d = decodeRequestDetail(*v);
  ASSERT_TRUE(d) << d.error().msg;
  // The unknown key is gone and the missing ones have their defaults. The null body stays null
  // while the empty body_base64 stays "", so absent and empty remain distinct.
  EXPECT_EQ(json::write(toJSON(*d), true),
            R"({
  "id": 7,
  "endpoint": "",
  "method": "POST",
  "path": "/hook",
  "event": "",
  "size": 0,
  "received_at": "2026-03-07T10:35:03.5+01:00",
  "forward": {
    "status": null,
    "ms": null,
    "error": null
  },
  "replays": 0,
  "latest": {
    "status": 200,
    "ms": null,
    "error": null
  },
  "query": "",
  "headers": [
    {
      "name": "Authorization",
      "value": "",
      "masked": true
    }
  ],
  "content_type": "",
  "body": null,
  "body_base64": "",
  "source_ip": "",
  "url": "",
  "signature": null,
  "replay_list": []
})");
  // Absent lists and objects stay null; an absent timestamp is the empty time.
  auto empty = decodeRequestDetail(*parsed("{}"));
  ASSERT_TRUE(empty);
  // Held by value, because the JSON value returned by toJSON is a temporary that ends with this
  // statement.
  auto o = toJSON(*empty).as_object();
  EXPECT_TRUE(o["headers"].is_null());
  EXPECT_TRUE(o["replay_list"].is_null());
  EXPECT_EQ(o["received_at"], "0001-01-01T00:00:00Z");
}

TEST(Records, ReplayResultLeavesOutAnAbsentCount) {
  auto r = decodeReplayResult(*parsed(R"({"replay_id": 3, "status": 502, "body": null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(toJSON(*r)),
            R"({"replay_id":3,"target":"","status":502,"ms":0,"error":"","body":null})");
  // A count of 0 is present and must be written; only an absent one is left out.
  r = decodeReplayResult(*parsed(R"({"free_edits_left": 0, "body": "ok"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(toJSON(*r)),
            R"({"replay_id":0,"target":"","status":0,"ms":0,"error":"","body":"ok",)"
            R"("free_edits_left":0})");
}

TEST(Records, WrongShapesFailWithTheDecodersMessage) {
  // The message is only a part of the expected error. A wrong type inside a nested record is
  // reported under that record's name, outcome.status, not under a path from the detail, whereas
  // headers given as an object fails as the detail's own member.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"id": "7"})", "requestDetail.id"},
      {R"({"latest": {"status": "200"}})", "outcome.status"},
      {R"({"latest": 3})", "outcome"},
      {R"({"received_at": "yesterday"})", "parsing time \"yesterday\""},
      {R"({"received_at": 5})", "requestDetail.received_at"},
      {R"({"headers": {}})", "requestDetail.headers"},
      {R"({"headers": [{"masked": "yes"}]})", "headerEntry.masked"},
      {R"({"replay_list": [{"created_at": "2026"}]})", "parsing time \"2026\""},
      {R"({"signature": {"state": 1}})", "signatureInfo.state"},
      {R"([])", "requestDetail"},
  };
  for (const auto& c : cases) {
    auto d = decodeRequestDetail(*parsed(c.json));
    ASSERT_FALSE(d) << c.json;
    EXPECT_NE(d.error().msg.find(c.message), std::string::npos) << d.error().msg;
  }
}

}  // namespace
}  // namespace qz
