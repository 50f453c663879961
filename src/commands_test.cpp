// The stored-request, replay and whoami commands run in-process: a fake service answers their
// calls and a terminal of the test's own collects what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "account.hpp"
#include "requests.hpp"
#include "test_platform.hpp"
#include "timestamp.hpp"

namespace qz {
namespace {

// The service: records each call and answers each with the same result.
struct FakeService {
  struct Call {
    std::string method, path, body;
  };
  std::vector<Call> calls;
  Result<json::Value> answer;

  CallValue caller() {
    return [this](std::string_view method, const std::string& path, const json::Value* body) {
      calls.push_back({std::string(method), path, body ? json::write(*body) : ""});
      return answer;
    };
  }
};

// An answer of the service: the JSON text given.
Result<json::Value> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v;
}

// A terminal of the test's own that collects what is written to each stream.
struct Screen {
  std::string out, err;
  Terminal term;

  Screen(bool isTerminal, bool color)
      : term([this](std::string_view t) { return record(out, t); },
             [this](std::string_view t) { return record(err, t); },
             {isTerminal, isTerminal, color}) {}
  Screen(const Screen&) = delete;

  static Status record(std::string& into, std::string_view text) {
    into += text;
    return {};
  }
};

// One run of a command: what it printed, how it ended and what it asked the service.
struct Ran {
  std::string out;
  Status status;
  std::vector<FakeService::Call> calls;

  std::string error() const { return status ? "" : status.error().msg; }
};

template <class Options>
using Command = Status (*)(const Options&, const CallValue&, const Terminal&);

// Runs a command against a service that gives this answer, on a screen that is a terminal
// with colour or a pipe.
template <class Options>
Ran run(Command<Options> command, const Options& o, Result<json::Value> given,
        bool colorTerminal = false) {
  FakeService svc{{}, std::move(given)};
  Screen screen(colorTerminal, colorTerminal);
  Status st = command(o, svc.caller(), screen.term);
  EXPECT_EQ(screen.err, "");
  return {screen.out, st, svc.calls};
}

// What a colour terminal showed, without its colour.
std::string withoutColor(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string listedAt(std::string_view rfc3339) {
  auto t = parseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? listingTime(*t) : "";
}

// ---- endpoints ----

TEST(EndpointsCommand, TableShowsServiceTextSafelyWithOrWithoutColour) {
  const char* const hostile = R"([
    {"name": "evil\u001b[2J", "url": "https://x/h/\u001b]0;title\u0007", "listening": true},
    {"name": "both", "url": "u", "listening": true, "paused": true},
    {"name": "off", "url": "https://x/?a=1&b=2", "id": 3}])";
  for (bool color : {false, true}) {
    auto r = run(runEndpoints, EndpointsOptions{}, answer(hostile), color);
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(withoutColor(r.out),
              "NAME          URL                            CLI\n"
              "evil\\x1b[2J   https://x/h/\\x1b]0;title\\x07   connected\n"
              "both          u                              paused (over plan limit)\n"
              "off           https://x/?a=1&b=2             offline\n");
    EXPECT_EQ(r.out.find("\x1b[32mconnected\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(r.out.find("\x1b[33mpaused") != std::string::npos, color);
    EXPECT_EQ(r.out.starts_with("\x1b[2mNAME"), color);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].method, "GET");
    EXPECT_EQ(r.calls[0].path, "/api/endpoints");
  }
}

// ---- requests ----

TEST(RequestsCommand, TableWithColourOffAndOn) {
  const char* const listing = R"([
    {"id": 4, "method": "POST", "path": "/evt\tx", "received_at": "2026-03-07T09:05:03.5Z",
     "latest": {"error": "can't connect"}},
    {"id": 3, "method": "GET", "path": "/ping", "received_at": "2026-03-07T09:05:02Z",
     "latest": {"status": 502, "ms": 7}},
    {"id": 1, "method": "POST", "path": "/hooks/pay", "event": "payment.succeeded",
     "received_at": "2026-03-07T09:05:01Z", "latest": {"status": 201, "ms": 12}}])";
  // The times of one minute take the same width, so the column is known.
  const std::string t4 = listedAt("2026-03-07T09:05:03Z"), t3 = listedAt("2026-03-07T09:05:02Z"),
                    t1 = listedAt("2026-03-07T09:05:01Z");
  const std::string table =
      "ID   TIME" + std::string(t4.size() - 1, ' ') +
      "METHOD   EVENT               PATH         LATEST\n"
      "4    " +
      t4 + "   POST                         /evt\\x09x    failed can't connect\n3    " + t3 +
      "   GET                          /ping        502 7 ms\n1    " + t1 +
      "   POST     payment.succeeded   /hooks/pay   201 12 ms\n";
  for (bool color : {false, true}) {
    RequestsOptions o;
    o.f.q = "a b";
    o.f.failed = true;
    auto r = run(runRequests, o, answer(listing), color);
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(withoutColor(r.out), table);
    EXPECT_EQ(r.out.find("\x1b[33m502\x1b[0m\x1b[2m 7 ms\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(r.out.find("\x1b[31mfailed\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(r.out.starts_with("\x1b[2mID"), color);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].path, "/api/requests?failed=1&limit=20&q=a+b");
  }
}

// --json writes every key of each record in record order and only those, HTML-safe.
TEST(ListingCommands, JSONFormsEmptyListsAndWrongShapes) {
  struct Case {
    bool endpoints;
    std::string answer;
    bool asJSON;
    std::string out, error;
  } cases[] = {
      {true, R"([{"name": "a", "url": "https://x/?a=1&b=2", "id": 3}])", true,
       "[\n  {\n    \"name\": \"a\",\n    \"url\": \"https://x/?a=1\\u0026b=2\",\n"
       "    \"forward_path\": \"\",\n    \"listening\": false,\n    \"paused\": false\n  }\n]\n",
       ""},
      {true, "[]", true, "[]\n", ""},
      {true, "null", true, "null\n", ""},
      {true, R"([{"paused": "yes"}])", false, "",
       "json: cannot unmarshal string into field endpoint.paused of type bool"},
      {false, "[]", false, "No requests.\n", ""},
      {false, "null", false, "No requests.\n", ""},
      {false, "[]", true, "[]\n", ""},
      {false, "null", true, "null\n", ""},
      {false, R"([{"id": 2, "received_at": "2026-03-07T10:35:03.120+01:00", "x": 1}])", true,
       "[\n  {\n    \"id\": 2,\n    \"endpoint\": \"\",\n    \"method\": \"\",\n"
       "    \"path\": \"\",\n    \"event\": \"\",\n    \"size\": 0,\n"
       "    \"received_at\": \"2026-03-07T10:35:03.12+01:00\",\n"
       "    \"forward\": {\n      \"status\": null,\n      \"ms\": null,\n      \"error\": null\n"
       "    },\n    \"replays\": 0,\n"
       "    \"latest\": {\n      \"status\": null,\n      \"ms\": null,\n      \"error\": null\n"
       "    }\n  }\n]\n",
       ""},
      {false, R"({"id": 1})", false, "", "json: cannot unmarshal object into a list"},
      {false, R"([{"received_at": "yesterday"}])", true, "",
       "parsing time \"yesterday\" as RFC 3339: bad format"},
  };
  for (const auto& c : cases) {
    EndpointsOptions endpoints;
    RequestsOptions requests;
    endpoints.asJSON = requests.asJSON = c.asJSON;
    auto r = c.endpoints ? run(runEndpoints, endpoints, answer(c.answer), true)
                         : run(runRequests, requests, answer(c.answer), true);
    EXPECT_EQ(withoutColor(r.out), c.out) << c.answer;
    EXPECT_EQ(r.error(), c.error) << c.answer;
  }
}

// ---- request ----

const char* const storedDetail = R"({
  "id": 1, "endpoint": "default\u001b[1m", "method": "POST", "path": "/hooks/pay",
  "query": "x=1&y=a%20b", "event": "payment.succeeded", "size": 14,
  "received_at": "2026-03-07T09:05:03.5Z", "latest": {"status": 201, "ms": 12},
  "signature": {"provider": "hmac-sha256", "state": "valid", "detail": "matches"},
  "headers": [{"name": "Content-Type", "value": "application/json"},
              {"name": "Authorization", "value": "", "masked": true},
              {"name": "X-Evil", "value": "a\u001b]0;t\u0007"}],
  "body": "{\"amount\": 42}\n\u001b[31mred\tend",
  "replay_list": [{"id": 1, "target": "http://t/base", "status": 201, "ms": 9,
                   "created_at": "2026-03-07T09:06:00Z"},
                  {"id": 2, "target": "http://t/x", "error": "down",
                   "created_at": "2026-03-07T09:07:00Z"}]})";

TEST(RequestCommand, FullFormsShowEveryPartSafely) {
  struct Case {
    std::string answer;
    std::string out;
  } cases[] = {
      {storedDetail,
       "#1 POST /hooks/pay?x=1&y=a%20b  default\\x1b[1m\n"
       "payment.succeeded  received " +
           listedAt("2026-03-07T09:05:03.5Z") +
           "  201 12 ms\n"
           "hmac-sha256 signature valid  matches\n"
           "\n"
           "Content-Type: application/json\n"
           "Authorization: •••• (masked; --reveal to show)\n"
           "X-Evil: a\\x1b]0;t\\x07\n"
           "\n"
           "{\"amount\": 42}\n\\x1b[31mred\tend\n"
           "\n"
           "Replays\n"
           "  " +
           listedAt("2026-03-07T09:06:00Z") + "  http://t/base  201 9 ms\n  " +
           listedAt("2026-03-07T09:07:00Z") + "  http://t/x  failed down\n"},
      {R"({"id": 2, "method": "PUT", "path": "/upload", "size": 4, "body_base64": "AAEC/w==",
           "signature": {"provider": "p", "state": "invalid", "detail": "no match"}})",
       "#2 PUT /upload  \n  received " + listingTime({}) +
           "  not sent\np signature invalid  no match\n\n\n(binary body, 4 bytes; --json for "
           "base64)\n"},
      {R"({"id": 3, "method": "GET", "path": "/ping",
           "signature": {"provider": "p", "state": "missing", "detail": "no header"}})",
       "#3 GET /ping  \n  received " + listingTime({}) +
           "  not sent\np signature not checked  no header\n\n\n(no body)\n"},
  };
  RequestOptions o;
  o.id = 7;
  for (const auto& c : cases) {
    for (bool color : {false, true}) {
      auto r = run(runRequest, o, answer(c.answer), color);
      ASSERT_TRUE(r.status) << r.error();
      EXPECT_EQ(withoutColor(r.out), c.out);
      EXPECT_EQ(r.calls.at(0).path, "/api/requests/7");
    }
  }
  o.reveal = true;
  auto r = run(runRequest, o, answer(storedDetail), true);
  EXPECT_EQ(r.calls.at(0).path, "/api/requests/7?reveal=1");
  EXPECT_TRUE(r.out.starts_with("\x1b[1m#1\x1b[0m POST")) << r.out;
  EXPECT_NE(r.out.find("\x1b[32mhmac-sha256 signature valid\x1b[0m"), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[2m•••• (masked; --reveal to show)\x1b[0m"), std::string::npos);
}

// The body alone: raw into a pipe, made safe on a terminal, with one closing line feed.
TEST(RequestCommand, BodyFormOnAPipeAndOnATerminal) {
  const char* const control = R"({"body": "line1\nline2\ttab \u001b[31mred"})";
  struct Case {
    std::string answer;
    bool isTerminal;
    std::string out, error;
  } cases[] = {
      {control, false, "line1\nline2\ttab \x1b[31mred\n", ""},
      {control, true, "line1\nline2\ttab \\x1b[31mred\n", ""},
      {R"({"body": "ends\n"})", false, "ends\n", ""},
      {R"({"body": ""})", false, "\n", ""},
      {R"({"body_base64": "AA=="})", false, "", "the body is binary; use --json for base64"},
  };
  RequestOptions o;
  o.bodyOnly = true;
  for (const auto& c : cases) {
    auto r = run(runRequest, o, answer(c.answer), c.isTerminal);
    EXPECT_EQ(r.out, c.out) << c.answer;
    EXPECT_EQ(r.error(), c.error) << c.answer;
  }
}

// The record's own keys in record order, and only those, HTML-safe.
TEST(RequestCommand, JSONWinsOverBodyAndKeepsOnlyTheRecordsKeys) {
  RequestOptions o;
  o.asJSON = o.bodyOnly = true;
  auto r = run(runRequest, o, answer(R"({"ID": 9, "extra": {"x": 1}, "body": "<&>",
      "signature": {"provider": "p", "state": "valid", "more": 1}})"),
               true);
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": 9,\n  \"endpoint\": \"\",\n")) << r.out;
  EXPECT_NE(r.out.find("\n  \"body\": \"\\u003c\\u0026\\u003e\",\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "  \"signature\": {\n    \"provider\": \"p\",\n    \"state\": \"valid\",\n    \"detail\": "
      "\"\"\n  },\n  \"replay_list\": null\n}\n"))
      << r.out;
  auto written = json::parse(r.out);
  ASSERT_TRUE(written && written->is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& m : written->as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "endpoint", "method", "path", "event", "size",
                                            "received_at", "forward", "replays", "latest", "query",
                                            "headers", "content_type", "body", "body_base64",
                                            "source_ip", "url", "signature", "replay_list"}));
}

// The service's refusals and wrong shapes come back as the errors, kind included.
TEST(RequestCommand, ServiceFailuresAndWrongShapes) {
  struct Case {
    Result<json::Value> answer;
    Error want;
  } cases[] = {
      {answer(R"({"id": "5"})"),
       {ErrorKind::plain,
        "json: cannot unmarshal string into field requestDetail.id of type int64"}},
      {answer(R"({"headers": [{"masked": "yes"}]})"),
       {ErrorKind::plain,
        "json: cannot unmarshal string into field headerEntry.masked of type bool"}},
      {answer(R"({"replay_list": {}})"),
       {ErrorKind::plain,
        "json: cannot unmarshal object into field requestDetail.replay_list of type "
        "[]replayEntry"}},
      {fail("request 5 not found"), {ErrorKind::plain, "request 5 not found"}},
      {authError("not signed in"), {ErrorKind::auth, "not signed in"}},
  };
  for (const auto& c : cases) {
    auto r = run(runRequest, RequestOptions{}, c.answer);
    ASSERT_FALSE(r.status) << c.want.msg;
    EXPECT_EQ(r.status.error().msg, c.want.msg);
    EXPECT_EQ(r.status.error().kind, c.want.kind);
    EXPECT_EQ(r.out, "");
  }
}

// ---- replay ----

TEST(ReplayCommand, ResultLinesAndTheShownFailure) {
  struct Case {
    std::string answer;
    bool asJSON;
    bool failed;
    std::string out;
  } cases[] = {
      {R"({"replay_id": 4, "target": "http://t/\u001b", "status": 201, "ms": 12,
           "body": "created\n", "free_edits_left": 3})",
       false, false,
       "✓ replay #4 to http://t/\\x1b: 201 12 ms\ncreated\n\nFree edited replays left this "
       "month: 3\n"},
      {R"({"replay_id": 5, "target": "t", "status": 502, "ms": 0, "body": " \n\t\n"})", false,
       false, "✓ replay #5 to t: 502 0 ms\n"},
      {R"({"replay_id": 6, "target": "t", "status": 0, "error": "no\nanswer",
           "free_edits_left": 0})",
       false, true, "✗ replay #6 to t: no\\x0aanswer\nFree edited replays left this month: 0\n"},
      {R"({"replay_id": 6, "target": "t", "error": "x"})", true, false,
       "{\n  \"replay_id\": 6,\n  \"target\": \"t\",\n  \"status\": 0,\n  \"ms\": 0,\n  \"error\": "
       "\"x\",\n  \"body\": null\n}\n"},
  };
  ReplayOptions o;
  o.id = 1;
  for (const auto& c : cases) {
    for (bool color : {false, true}) {
      o.asJSON = c.asJSON;
      auto r = run(runReplay, o, answer(c.answer), color);
      EXPECT_EQ(withoutColor(r.out), c.out);
      EXPECT_EQ(!r.status, c.failed) << c.answer;
      EXPECT_TRUE(r.status || r.status.error().kind == ErrorKind::shown) << c.answer;
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].method, "POST");
      EXPECT_EQ(r.calls[0].path, "/api/requests/1/replay");
      EXPECT_EQ(r.calls[0].body, "{}");
    }
  }
  o.asJSON = false;
  auto r = run(runReplay, o, answer(R"({"replay_id": 5, "target": "t", "status": 502})"), true);
  EXPECT_TRUE(r.out.starts_with("\x1b[32m✓\x1b[0m")) << r.out;
  EXPECT_NE(r.out.find("\x1b[33m502\x1b[0m"), std::string::npos) << r.out;
}

// A file in a fresh directory of its own.
struct TempFiles {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qz-commands-test-" + std::to_string(testing::processId()));
  TempFiles() { std::filesystem::create_directories(dir); }
  ~TempFiles() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
};

// Edits are checked before anything is sent; good ones travel as one object in key order.
TEST(ReplayCommand, EditsAreCheckedThenSentInByteOrder) {
  TempFiles files;
  const std::string body = files.file("body.json", "{\"a\":\"<b>\"}\n");
  const std::string latin1 = files.file("latin1.txt", "caf\xe9");
  const std::string missing = (files.dir / "missing.txt").string();
  struct Case {
    std::function<void(replayFlags&)> edit;
    std::string error;
  } cases[] = {
      {[&](auto& f) { f.body = missing; },
       "read body: open " + missing + ": No such file or directory"},
      {[&](auto& f) { f.body = latin1; },
       "the body in " + latin1 + " is not UTF-8 text; only text bodies can be replayed"},
      {[&](auto& f) {
         f.body = body, f.headers = {{"X-A: 1", "NoColon"}};
       },
       "header \"NoColon\" must look like 'Name: value'"},
      {[](auto& f) { f.headers = {{" \t: v"}}; },
       "header \" \\t: v\" must look like 'Name: value'"},
  };
  for (const auto& c : cases) {
    ReplayOptions o;
    c.edit(o.f);
    auto r = run(runReplay, o, answer("{}"));
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.out, "");
  }
  ReplayOptions o;
  o.id = 7;
  o.f = {"https://example.test/x?y&z",
         "PATCH",
         "/p?q=1",
         body,
         headerFlags{{"x-a: lower", "X-A: 1", "X-A: 2", "X-Trace: a:b", "X-Empty:"}},
         true};
  auto r = run(runReplay, o, answer(R"({"replay_id": 3, "target": "t", "status": 200})"));
  ASSERT_TRUE(r.status) << r.error();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].path, "/api/requests/7/replay");
  EXPECT_EQ(r.calls[0].body,
            R"({"body":"{\"a\":\"\u003cb\u003e\"}\n","headers":{"X-A":"2","X-Empty":"",)"
            R"("X-Trace":"a:b","x-a":"lower"},"method":"PATCH","path":"/p?q=1","resign":false,)"
            R"("target":"url","url":"https://example.test/x?y\u0026z"})");
}

// ---- whoami ----

TEST(WhoamiCommand, ShowsTheAccountSafelyOnATerminalAndRawInAPipe) {
  WhoamiOptions o;
  o.c.server = "https://user:secret@svc.test";
  for (bool isTerminal : {false, true}) {
    auto r =
        run(runWhoami, o, answer(R"({"Email": "a\u001b[2J@x.test", "plan": "Pro\n", "extra": 1})"),
            isTerminal);
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.out, isTerminal ? "a\\x1b[2J@x.test (Pro\\x0a plan) on https://***@svc.test\n"
                                : "a\x1b[2J@x.test (Pro\n plan) on https://***@svc.test\n");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].method, "GET");
    EXPECT_EQ(r.calls[0].path, "/api/cli/whoami");
  }
  auto refused = run(runWhoami, o, authError("not signed in"));
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.status.error().isAuth());
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace qz
