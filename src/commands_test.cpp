// The stored-request, replay and whoami commands run in-process: a fake service answers their
// calls and a terminal of the test's own collects what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "account.hpp"
#include "requests.hpp"
#include "test_platform.hpp"
#include "timestamp.hpp"

namespace qz {
namespace {

// The service: records each call and answers with the JSON text given (or a failure).
struct FakeService {
  struct Call {
    std::string method, path, body;
  };
  std::vector<Call> calls;
  Result<json::Value> answer = json::Value(nullptr);

  explicit FakeService(std::string_view answerJSON) {
    auto v = json::parse(answerJSON);
    EXPECT_TRUE(v) << answerJSON;
    if (v) answer = std::move(*v);
  }
  explicit FakeService(Error failure) : answer(std::unexpected(std::move(failure))) {}

  CallValue caller() {
    return [this](std::string_view method, const std::string& path, const json::Value* body) {
      calls.push_back({std::string(method), path, body ? json::write(*body) : ""});
      return answer;
    };
  }
};

// What a command printed on each stream, and the terminal it printed to.
struct Screen {
  std::string out, err;
  Terminal term;

  explicit Screen(bool isTerminal = false, bool color = false)
      : term([this](std::string_view t) { return record(out, t); },
             [this](std::string_view t) { return record(err, t); },
             {isTerminal, isTerminal, color}) {}
  Screen(const Screen&) = delete;

  static Status record(std::string& into, std::string_view text) {
    into += text;
    return {};
  }
};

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

const char* const hostileEndpoints = R"([
  {"name": "evil\u001b[2J", "url": "https://x/h/\u001b]0;title\u0007", "listening": true},
  {"name": "both", "url": "u", "listening": true, "paused": true},
  {"name": "off", "url": "https://x/?a=1&b=2", "id": 3}])";

TEST(EndpointsCommand, TableShowsServiceTextSafelyWithOrWithoutColour) {
  const std::string plainTable =
      "NAME          URL                            CLI\n"
      "evil\\x1b[2J   https://x/h/\\x1b]0;title\\x07   connected\n"
      "both          u                              paused (over plan limit)\n"
      "off           https://x/?a=1&b=2             offline\n";
  for (bool color : {false, true}) {
    FakeService svc(hostileEndpoints);
    Screen screen(color, color);
    ASSERT_TRUE(runEndpoints({}, svc.caller(), screen.term));
    EXPECT_EQ(withoutColor(screen.out), plainTable);
    EXPECT_EQ(screen.out.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(screen.out.find("\x1b[32mconnected\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(screen.out.find("\x1b[33mpaused") != std::string::npos, color);
    EXPECT_EQ(screen.out.starts_with("\x1b[2mNAME"), color);
    ASSERT_EQ(svc.calls.size(), 1u);
    EXPECT_EQ(svc.calls[0].method, "GET");
    EXPECT_EQ(svc.calls[0].path, "/api/endpoints");
  }
}

// --json writes every key of each record in record order and only those, HTML-safe.
TEST(EndpointsCommand, JSONFormsAndFailures) {
  struct Case {
    std::string answer;
    std::string out;
  } cases[] = {
      {R"([{"name": "a", "url": "https://x/?a=1&b=2", "id": 3}])",
       "[\n  {\n    \"name\": \"a\",\n    \"url\": \"https://x/?a=1\\u0026b=2\",\n"
       "    \"forward_path\": \"\",\n    \"listening\": false,\n    \"paused\": false\n  }\n]\n"},
      {"[]", "[]\n"},
      {"null", "null\n"},
  };
  for (const auto& c : cases) {
    FakeService svc(c.answer);
    Screen screen;
    EndpointsOptions o;
    o.asJSON = true;
    ASSERT_TRUE(runEndpoints(o, svc.caller(), screen.term)) << c.answer;
    EXPECT_EQ(screen.out, c.out);
  }
  FakeService wrong(R"([{"paused": "yes"}])");
  Screen screen;
  auto st = runEndpoints({}, wrong.caller(), screen.term);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg,
            "json: cannot unmarshal string into field endpoint.paused of type bool");
  EXPECT_EQ(screen.out, "");
}

// ---- requests ----

const char* const listing = R"([
  {"id": 4, "method": "POST", "path": "/evt\tx", "received_at": "2026-03-07T09:05:03.5Z",
   "latest": {"error": "can't connect"}},
  {"id": 3, "method": "GET", "path": "/ping", "event": "", "received_at": "2026-03-07T09:05:02Z",
   "latest": {"status": 502, "ms": 7}},
  {"id": 1, "method": "POST", "path": "/hooks/pay", "event": "payment.succeeded",
   "received_at": "2026-03-07T09:05:01Z", "latest": {"status": 201, "ms": 12}}])";

TEST(RequestsCommand, TableWithColourOffAndOn) {
  // Times take the same width in every row here, so the column is known.
  const std::string t4 = listedAt("2026-03-07T09:05:03Z"), t3 = listedAt("2026-03-07T09:05:02Z"),
                    t1 = listedAt("2026-03-07T09:05:01Z");
  const std::string pad(t4.size() - 4 + 3, ' ');
  const std::string plainTable =
      "ID   TIME" + pad + "METHOD   EVENT               PATH          LATEST\n" +  //
      "4    " + t4 + "   POST                         /evt\\x09x     failed can't connect\n" +
      "3    " + t3 + "   GET                          /ping         502 7 ms\n" + "1    " + t1 +
      "   POST     payment.succeeded   /hooks/pay    201 12 ms\n";
  for (bool color : {false, true}) {
    FakeService svc(listing);
    Screen screen(color, color);
    RequestsOptions o;
    o.f.q = "a b";
    o.f.failed = true;
    ASSERT_TRUE(runRequests(o, svc.caller(), screen.term));
    EXPECT_EQ(withoutColor(screen.out), plainTable);
    EXPECT_EQ(screen.out.find("\x1b[33m502\x1b[0m\x1b[2m 7 ms\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(screen.out.find("\x1b[31mfailed\x1b[0m") != std::string::npos, color);
    EXPECT_EQ(screen.out.starts_with("\x1b[2mID"), color);
    ASSERT_EQ(svc.calls.size(), 1u);
    EXPECT_EQ(svc.calls[0].path, "/api/requests?failed=1&limit=20&q=a+b");
  }
}

TEST(RequestsCommand, EmptyJSONAndWrongShapes) {
  struct Case {
    std::string answer;
    bool asJSON;
    std::string out, error;
  } cases[] = {
      {"[]", false, "No requests.\n", ""},
      {"null", false, "No requests.\n", ""},
      {"[]", true, "[]\n", ""},
      {"null", true, "null\n", ""},
      {R"([{"id": 2, "received_at": "2026-03-07T10:35:03.120+01:00", "x": 1}])", true,
       "[\n  {\n    \"id\": 2,\n    \"endpoint\": \"\",\n    \"method\": \"\",\n"
       "    \"path\": \"\",\n    \"event\": \"\",\n    \"size\": 0,\n"
       "    \"received_at\": \"2026-03-07T10:35:03.12+01:00\",\n"
       "    \"forward\": {\n      \"status\": null,\n      \"ms\": null,\n      \"error\": null\n"
       "    },\n    \"replays\": 0,\n"
       "    \"latest\": {\n      \"status\": null,\n      \"ms\": null,\n      \"error\": null\n"
       "    }\n  }\n]\n",
       ""},
      {R"({"id": 1})", false, "", "json: cannot unmarshal object into a list"},
      {R"([{"received_at": "yesterday"}])", true, "",
       "parsing time \"yesterday\" as RFC 3339: bad format"},
  };
  for (const auto& c : cases) {
    FakeService svc(c.answer);
    Screen screen(true, true);
    RequestsOptions o;
    o.asJSON = c.asJSON;
    auto st = runRequests(o, svc.caller(), screen.term);
    EXPECT_EQ(withoutColor(screen.out), c.out) << c.answer;
    EXPECT_EQ(st ? "" : st.error().msg, c.error) << c.answer;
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
  for (const auto& c : cases) {
    for (bool color : {false, true}) {
      FakeService svc(c.answer);
      Screen screen(color, color);
      RequestOptions o;
      o.id = 7;
      ASSERT_TRUE(runRequest(o, svc.caller(), screen.term)) << c.answer;
      EXPECT_EQ(withoutColor(screen.out), c.out);
      EXPECT_EQ(svc.calls.at(0).path, "/api/requests/7");
    }
  }
  FakeService svc(storedDetail);
  Screen screen(true, true);
  RequestOptions o;
  o.id = 1;
  o.reveal = true;
  ASSERT_TRUE(runRequest(o, svc.caller(), screen.term));
  EXPECT_EQ(svc.calls.at(0).path, "/api/requests/1?reveal=1");
  EXPECT_TRUE(screen.out.starts_with("\x1b[1m#1\x1b[0m POST")) << screen.out;
  EXPECT_NE(screen.out.find("\x1b[32mhmac-sha256 signature valid\x1b[0m"), std::string::npos);
  EXPECT_NE(screen.out.find("\x1b[2m•••• (masked; --reveal to show)\x1b[0m"), std::string::npos);
}

// The body alone: raw into a pipe, made safe on a terminal, with one closing line feed.
TEST(RequestCommand, BodyFormOnAPipeAndOnATerminal) {
  const std::string control = "line1\nline2\ttab \x1b[31mred";
  struct Case {
    std::string answer;
    bool isTerminal;
    std::string out, error;
  } cases[] = {
      {R"({"body": "line1\nline2\ttab \u001b[31mred"})", false, control + "\n", ""},
      {R"({"body": "line1\nline2\ttab \u001b[31mred"})", true, "line1\nline2\ttab \\x1b[31mred\n",
       ""},
      {R"({"body": "ends\n"})", false, "ends\n", ""},
      {R"({"body": ""})", false, "\n", ""},
      {R"({"body_base64": "AA=="})", false, "", "the body is binary; use --json for base64"},
  };
  for (const auto& c : cases) {
    FakeService svc(c.answer);
    Screen screen(c.isTerminal);
    RequestOptions o;
    o.id = 5;
    o.bodyOnly = true;
    auto st = runRequest(o, svc.caller(), screen.term);
    EXPECT_EQ(screen.out, c.out) << c.answer;
    EXPECT_EQ(st ? "" : st.error().msg, c.error) << c.answer;
  }
}

TEST(RequestCommand, JSONWinsOverBodyAndKeepsOnlyTheRecordsKeys) {
  FakeService svc(R"({"ID": 9, "extra": {"x": 1}, "received_at": "2026-03-07T10:35:03.120+01:00",
               "latest": {"status": 204}, "forward": null, "headers": null,
               "body": "<&>", "signature": {"provider": "p", "state": "valid", "more": 1}})");
  Screen screen(true, true);
  RequestOptions o;
  o.asJSON = o.bodyOnly = true;
  ASSERT_TRUE(runRequest(o, svc.caller(), screen.term));
  EXPECT_EQ(screen.out, R"({
  "id": 9,
  "endpoint": "",
  "method": "",
  "path": "",
  "event": "",
  "size": 0,
  "received_at": "2026-03-07T10:35:03.12+01:00",
  "forward": {
    "status": null,
    "ms": null,
    "error": null
  },
  "replays": 0,
  "latest": {
    "status": 204,
    "ms": null,
    "error": null
  },
  "query": "",
  "headers": null,
  "content_type": "",
  "body": "\u003c\u0026\u003e",
  "body_base64": null,
  "source_ip": "",
  "url": "",
  "signature": {
    "provider": "p",
    "state": "valid",
    "detail": ""
  },
  "replay_list": null
}
)");
}

// The service's refusals and wrong shapes come back as the errors, kind included.
TEST(RequestCommand, ServiceFailuresAndWrongShapes) {
  struct Case {
    FakeService svc;
    Error want;
  } cases[] = {
      {FakeService(R"({"id": "5"})"),
       {ErrorKind::plain,
        "json: cannot unmarshal string into field requestDetail.id of type int64"}},
      {FakeService(R"({"received_at": "yesterday"})"),
       {ErrorKind::plain, "parsing time \"yesterday\" as RFC 3339: bad format"}},
      {FakeService(Error{ErrorKind::plain, "request 5 not found"}),
       {ErrorKind::plain, "request 5 not found"}},
      {FakeService(Error{ErrorKind::auth, "not signed in"}), {ErrorKind::auth, "not signed in"}},
  };
  for (auto& c : cases) {
    Screen screen;
    auto st = runRequest({}, c.svc.caller(), screen.term);
    ASSERT_FALSE(st) << c.want.msg;
    EXPECT_EQ(st.error().msg, c.want.msg);
    EXPECT_EQ(st.error().kind, c.want.kind);
    EXPECT_EQ(screen.out, "");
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
  for (const auto& c : cases) {
    for (bool color : {false, true}) {
      FakeService svc(c.answer);
      Screen screen(color, color);
      ReplayOptions o;
      o.id = 1;
      o.asJSON = c.asJSON;
      auto st = runReplay(o, svc.caller(), screen.term);
      EXPECT_EQ(withoutColor(screen.out), c.out);
      EXPECT_EQ(!st && st.error().kind == ErrorKind::shown, c.failed) << c.answer;
      EXPECT_EQ(!st, c.failed);
      ASSERT_EQ(svc.calls.size(), 1u);
      EXPECT_EQ(svc.calls[0].method, "POST");
      EXPECT_EQ(svc.calls[0].path, "/api/requests/1/replay");
      EXPECT_EQ(svc.calls[0].body, "{}");
    }
  }
  FakeService bad(R"({"replay_id": 5, "target": "t", "status": 502})");
  Screen screen(true, true);
  ASSERT_TRUE(runReplay({}, bad.caller(), screen.term));
  EXPECT_NE(screen.out.find("\x1b[33m502\x1b[0m"), std::string::npos) << screen.out;
  EXPECT_TRUE(screen.out.starts_with("\x1b[32m✓\x1b[0m")) << screen.out;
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
    replayFlags f;
    std::string error;
  } cases[] = {
      {{.body = missing}, "read body: open " + missing + ": No such file or directory"},
      {{.body = latin1},
       "the body in " + latin1 + " is not UTF-8 text; only text bodies can be replayed"},
      {{.body = body, .headers = {{"X-A: 1", "NoColon"}}},
       "header \"NoColon\" must look like 'Name: value'"},
      {{.headers = {{" \t: v"}}}, "header \" \\t: v\" must look like 'Name: value'"},
  };
  for (const auto& c : cases) {
    FakeService svc("{}");
    Screen screen;
    ReplayOptions o;
    o.id = 7;
    o.f = c.f;
    auto st = runReplay(o, svc.caller(), screen.term);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().msg, c.error);
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_EQ(screen.out, "");
  }
  FakeService svc(R"({"replay_id": 3, "target": "t", "status": 200})");
  Screen screen;
  ReplayOptions o;
  o.id = 7;
  o.f = {"https://example.test/x?y&z",
         "PATCH",
         "/p?q=1",
         body,
         headerFlags{{"x-a: lower", "X-A: 1", "X-A: 2", "X-Trace: a:b", "X-Empty:"}},
         true};
  ASSERT_TRUE(runReplay(o, svc.caller(), screen.term));
  ASSERT_EQ(svc.calls.size(), 1u);
  EXPECT_EQ(svc.calls[0].path, "/api/requests/7/replay");
  EXPECT_EQ(svc.calls[0].body,
            R"({"body":"{\"a\":\"\u003cb\u003e\"}\n","headers":{"X-A":"2","X-Empty":"",)"
            R"("X-Trace":"a:b","x-a":"lower"},"method":"PATCH","path":"/p?q=1","resign":false,)"
            R"("target":"url","url":"https://example.test/x?y\u0026z"})");
}

// ---- whoami ----

TEST(WhoamiCommand, ShowsTheAccountSafelyOnATerminalAndRawInAPipe) {
  struct Case {
    bool isTerminal;
    std::string out;
  } cases[] = {
      {false, "a\x1b[2J@x.test (Pro\n plan) on https://***@svc.test\n"},
      {true, "a\\x1b[2J@x.test (Pro\\x0a plan) on https://***@svc.test\n"},
  };
  for (const auto& c : cases) {
    FakeService svc(R"({"Email": "a\u001b[2J@x.test", "plan": "Pro\n", "extra": 1})");
    Screen screen(c.isTerminal, c.isTerminal);
    WhoamiOptions o;
    o.c.server = "https://user:secret@svc.test";
    ASSERT_TRUE(runWhoami(o, svc.caller(), screen.term));
    EXPECT_EQ(screen.out, c.out);
    ASSERT_EQ(svc.calls.size(), 1u);
    EXPECT_EQ(svc.calls[0].method, "GET");
    EXPECT_EQ(svc.calls[0].path, "/api/cli/whoami");
  }
  FakeService refused(Error{ErrorKind::auth, "not signed in"});
  Screen screen;
  auto st = runWhoami({}, refused.caller(), screen.term);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isAuth());
  EXPECT_EQ(screen.out, "");
}

}  // namespace
}  // namespace qz
