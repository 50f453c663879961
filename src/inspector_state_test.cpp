/*
 * Checks the inspector's rules without opening a socket: the bounds of the ring, the guards on
 * host, cookie and origin, the routing of a request, and the JSON of deliveries and state. Small
 * helpers make deliveries of a chosen size and parse written JSON back, so that checks can read
 * single fields. The routing tests set the port on the Inspector first, because the Host check
 * compares with it, and then hand route a plain Ask. A call to the service shows up as a Later
 * value with its arguments, so none is made here.
 */
#include "inspector_state.hpp"

#include <gtest/gtest.h>

#include "json.hpp"

namespace qz::inspector {
namespace {

// As long as a real token, but fixed, so that cookies and the login address can be written out in
// the cases.
const std::string token(32, 'a');
const Assets assets{"<!doctype html>", "'use strict';", "body{}"};

// Only the sizes matter to the ring, so the contents are filler, and seq stays 0 until add numbers
// the delivery.
Delivery sized(size_t requestBytes, size_t answerBytes) {
  Delivery d;
  d.requestBody.assign(requestBytes, 'x');
  d.answerBody.assign(answerBytes, 'y');
  return d;
}

// A text that does not parse fails the test with the text shown and yields a null value, on which
// the member lookups that follow throw.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(InspectorRing, DropsTheOldestPastEitherBound) {
  // Five adds are numbered 1 to 5 and the count of 3 leaves 3, 4 and 5. So find gives null both
  // for 2, already dropped, and for 6, not yet given out, and the byte total is 3 x 10 = 30.
  Ring byCount(3, 1000);
  for (int i = 0; i < 5; ++i) byCount.add(sized(10, 0));
  ASSERT_EQ(byCount.all().size(), 3u);
  EXPECT_EQ(byCount.all().front().seq, 3);
  EXPECT_EQ(byCount.find(2), nullptr);
  EXPECT_EQ(byCount.find(6), nullptr);
  ASSERT_NE(byCount.find(4), nullptr);
  EXPECT_EQ(byCount.find(4)->seq, 4);
  EXPECT_EQ(byCount.bytes(), 30u);

  Ring byBytes(1000, 100);
  for (int i = 0; i < 4; ++i) byBytes.add(sized(30, 10));  // 40 bytes each, request + answer
  // The third add makes 120 bytes, past 100, so the oldest goes and 80 remain; the fourth repeats
  // this.
  EXPECT_EQ(byBytes.all().size(), 2u);
  EXPECT_EQ(byBytes.bytes(), 80u);
  // A delivery larger than the whole bound stays, alone.
  byBytes.add(sized(500, 0));
  EXPECT_EQ(byBytes.all().size(), 1u);
  // Numbering goes on after drops: the fifth delivery is 5 although the ring holds only one.
  EXPECT_EQ(byBytes.all().back().seq, 5);
}

TEST(InspectorRing, TheProductBoundsHoldUnderAFlood) {
  Ring ring;
  // The count bound of 1000 acts alone here, as 1500 bytes are far below the byte bound.
  for (int i = 0; i < 1500; ++i) ring.add(sized(1, 0));
  EXPECT_EQ(ring.all().size(), 1000u);
  // Seventy bodies of 1 MiB pass the default 64 MiB, so now the byte bound does the dropping.
  for (int i = 0; i < 70; ++i) ring.add(sized(1u << 20, 0));
  EXPECT_LE(ring.bytes(), 64u << 20);
}

TEST(InspectorGuards, HostMustNameThisServerExactly) {
  // The refused hosts come close to an allowed one: an allowed name at the start or end of a
  // longer one, a port with a leading zero, a trailing space. Comparing by prefix or by the port's
  // numeric value would let some of them through.
  struct Case {
    std::string_view host;
    bool ok;
  } cases[] = {
      {"localhost:4041", true},
      {"LocalHost:4041", true},
      {"127.0.0.1:4041", true},
      {"[::1]:4041", true},
      {"localhost", false},
      {"localhost:4042", false},
      {"localhost.evil.test:4041", false},
      {"evil.localhost:4041", false},
      {"127.0.0.1.nip.io:4041", false},
      {"127.0.0.2:4041", false},
      {"[::1]:04041", false},
      {"localhost:4041 ", false},
      {"", false},
      {"localhost:4041:4041", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 4041), c.ok) << c.host;
}

TEST(InspectorGuards, CookiesAndPosts) {
  EXPECT_EQ(cookieValue("a=1; qz_inspector=abc; b=2", "qz_inspector"), "abc");
  // The name has to match whole; a plain text search would find it inside the longer name.
  EXPECT_EQ(cookieValue("xqz_inspector=abc", "qz_inspector"), std::nullopt);
  EXPECT_EQ(cookieValue("", "qz_inspector"), std::nullopt);
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("abc", "abcd"));
  EXPECT_TRUE(postAllowed("localhost:4041", "http://localhost:4041", "1"));
  EXPECT_FALSE(postAllowed("localhost:4041", "http://localhost:4041", ""));
  EXPECT_FALSE(postAllowed("localhost:4041", "http://evil.test", "1"));
  EXPECT_FALSE(postAllowed("localhost:4041", "null", "1"));
  EXPECT_FALSE(postAllowed("", "http://", "1"));
  auto t = newToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 32u);
  EXPECT_NE(*t, *newToken());
}

// The routing of one request: the guards come first and give nothing away.
TEST(InspectorRoute, GuardsThenAnswers) {
  // The status tells which guard answered: 421 for the host even with a valid cookie, 401 for a
  // missing or wrong token, 403 for a POST without the right origin and marker, and only after
  // these 200, 400 or 404.
  Inspector in(token, assets);
  in.setPort(4041);
  const std::string cookie = "qz_inspector=" + token;
  struct Case {
    Ask ask;
    int status;
    // An empty text is found in every body, so such cases check the status only.
    std::string_view bodyHas;
  } cases[] = {
      {{"GET", "/api/state", "evil.test:4041", cookie, "", "", ""}, 421, "unknown host"},
      {{"GET", "/api/state", "localhost.evil.test:4041", cookie, "", "", ""}, 421, ""},
      {{"GET", "/api/state", "localhost:4041", "", "", "", ""}, 401, "open the address"},
      {{"GET", "/", "localhost:4041", "qz_inspector=wrong", "", "", ""}, 401, "open the address"},
      {{"GET", "/?token=wrong", "localhost:4041", "", "", "", ""}, 401, ""},
      {{"GET", "/", "localhost:4041", cookie, "", "", ""}, 200, "<!doctype html>"},
      {{"GET", "/app.js", "localhost:4041", cookie, "", "", ""}, 200, "use strict"},
      {{"GET", "/api/state", "127.0.0.1:4041", cookie, "", "", ""}, 200, "\"connecting\""},
      {{"GET", "/api/deliveries/9", "[::1]:4041", cookie, "", "", ""}, 404, "error"},
      {{"POST", "/api/deliveries/1/reveal", "localhost:4041", cookie, "http://evil.test", "1", ""},
       403,
       "error"},
      {{"POST", "/api/replay", "localhost:4041", cookie, "http://localhost:4041", "", "{}"},
       403,
       ""},
      {{"POST", "/api/replay", "localhost:4041", cookie, "http://localhost:4041", "1", "[1]"},
       400,
       "error"},
      {{"GET", "/nothing", "localhost:4041", cookie, "", "", ""}, 404, ""},
  };
  for (const auto& c : cases) {
    Routed r = in.route(c.ask);
    // None of these cases may lead to a call to the service, not even the replay whose body is an
    // array.
    EXPECT_EQ(r.later, Later::nothing) << c.ask.target;
    EXPECT_EQ(r.reply.status, c.status) << c.ask.host << " " << c.ask.target;
    EXPECT_NE(r.reply.body.find(c.bodyHas), std::string::npos) << r.reply.body;
    // A reply must neither echo the requested path nor list deliveries, which the 404 for
    // /api/deliveries/9 would show.
    EXPECT_EQ(r.reply.body.find("deliveries"), std::string::npos) << r.reply.body;
  }
  // The token in the query is traded for a cookie by a redirect, so later requests do not carry it
  // in their address.
  Routed login = in.route({"GET", "/?token=" + token, "localhost:4041", "", "", "", ""});
  EXPECT_EQ(login.reply.status, 303);
  ASSERT_EQ(login.reply.extra.size(), 2u);
  // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps it off requests that
  // other sites start.
  EXPECT_EQ(login.reply.extra[1].second,
            "qz_inspector=" + token + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(InspectorRoute, CallsForTheServiceCarryTheirArguments) {
  Inspector in(token, assets);
  in.setPort(9);
  // The history filter takes its endpoint from the tunnel's state, not from the query.
  in.state().endpoint = "shop";
  const std::string cookie = "qz_inspector=" + token;
  Routed h = in.route({"GET", "/api/history?limit=500&before=77&q=a%20b+c&failed=1", "localhost:9",
                       cookie, "", "", ""});
  ASSERT_EQ(h.later, Later::history);
  EXPECT_EQ(h.filter.limit, 200);
  EXPECT_EQ(h.filter.before, 77);
  // Both %20 and + decode to a space.
  EXPECT_EQ(h.filter.q, "a b c");
  EXPECT_TRUE(h.filter.failed);
  EXPECT_FALSE(h.filter.replayed);
  EXPECT_EQ(h.filter.endpoint, "shop");
  EXPECT_EQ(in.route({"GET", "/api/history/42", "localhost:9", cookie, "", "", ""}).id, 42);
  Routed r =
      in.route({"POST", "/api/replay", "localhost:9", cookie, "http://localhost:9", "1",
                R"({"id":5,"method":"PUT","headers":{"X-A":"1"},"body":"{}","resign":false})"});
  ASSERT_EQ(r.later, Later::replay);
  EXPECT_EQ(r.id, 5);
  EXPECT_EQ(r.edits.Method, "PUT");
  // A key left out of the page's JSON stays nullopt, so it can be told from an empty path.
  EXPECT_EQ(r.edits.Path, std::nullopt);
  EXPECT_EQ(r.edits.Body, "{}");
  EXPECT_EQ(r.edits.Resign, false);
  ASSERT_TRUE(r.edits.Headers);
  EXPECT_EQ(r.edits.Headers->at("X-A"), "1");
  // A header value has to be a string, and the id cannot be left out.
  EXPECT_FALSE(replayAsk(R"({"id":5,"headers":{"X-A":1}})"));
  EXPECT_FALSE(replayAsk(R"({"method":"GET"})"));
}

TEST(InspectorJSON, DeliveryDetailMasksSecretsAndKeepsBytes) {
  proto::Message req, resp;
  req.ID = 12;
  req.ReplayID = 3;
  req.Method = "POST";
  req.Path = "/hook";
  req.Query = "a=1";
  req.Event = "push";
  // The detail lists headers by name with one entry for each value: Authorization, Content-Type,
  // X-Tag one, X-Tag two. Hence four entries, with the X-Tag pair at 2 and 3.
  req.Headers = {{"Authorization", {"Bearer s3cret"}},
                 {"X-Tag", {"one", "two"}},
                 {"Content-Type", {"application/json"}}};
  req.Body = "{\"a\":\"<b>\"}";
  resp.Status = 201;
  resp.DurationMS = 7;
  resp.RespHeader = {{"Content-Type", {"application/octet-stream"}}};
  // The length is passed because the bytes hold a zero, which would end a plain C string. ff 00 01
  // is /wAB in base64.
  resp.RespBody = std::string("\xff\x00\x01", 3);
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  Ring ring;
  const Delivery& d = ring.add(deliveryOf(req, resp, at, 64u << 10));

  auto detail = parsed(detailJSON(d));
  const auto& summary = detail.at("summary");
  EXPECT_EQ(summary.at("seq").as_int64(), 1);
  EXPECT_EQ(summary.at("replayId").as_int64(), 3);
  EXPECT_EQ(summary.at("time").as_string(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(summary.at("status").as_int64(), 201);
  // The size is that of the request's body, 11 bytes, not of the 3-byte answer.
  EXPECT_EQ(summary.at("size").as_int64(), 11);
  const auto& headers = detail.at("request").at("headers").as_array();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].at("name").as_string(), "Authorization");
  EXPECT_EQ(headers[0].at("masked").as_bool(), true);
  EXPECT_EQ(headers[0].at("value").as_string().find("s3cret"), std::string::npos);
  EXPECT_EQ(headers[2].at("value").as_string(), "one");
  EXPECT_EQ(headers[3].at("value").as_string(), "two");
  EXPECT_EQ(detail.at("request").at("body").at("text").as_string(), "{\"a\":\"<b>\"}");
  EXPECT_EQ(detail.at("request").at("body").at("contentType").as_string(), "application/json");
  EXPECT_EQ(detail.at("answer").at("body").at("base64").as_string(), "/wAB");
  EXPECT_FALSE(detail.at("answer").at("truncated").as_bool());
  EXPECT_EQ(parsed(revealJSON(d)).at("headers").at(0).at("value").as_string(), "Bearer s3cret");

  // The status 201 is still set in resp. The error must win over it and give a null answer and
  // status 0.
  resp.Error = "connection refused: nothing is listening on localhost:3000";
  auto failed = parsed(detailJSON(deliveryOf(req, resp, at, 64u << 10)));
  EXPECT_TRUE(failed.at("answer").is_null());
  EXPECT_EQ(failed.at("summary").at("status").as_int64(), 0);
}

TEST(InspectorJSON, StateNamesRetryOnlyWhenReconnecting) {
  TunnelState s;
  // Outside the reconnecting state the key retryIn is left out altogether; the exact text also
  // fixes the order of the keys.
  EXPECT_EQ(stateJSON(s),
            R"({"state":"connecting","endpoint":"","url":"","forward":"","message":""})");
  s.state = "reconnecting";
  s.retryIn = 4;
  EXPECT_NE(stateJSON(s).find(R"("retryIn":4)"), std::string::npos);
}

}  // namespace
}  // namespace qz::inspector
