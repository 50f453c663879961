// The REST routine against real loopback servers: what it sends, and how every kind of
// answer (or the lack of one) becomes a result or a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "api.hpp"
#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

Common at(const std::string& server, const std::string& token = "") {
  Common c;
  c.server = server;
  c.token = token;
  return c;
}

std::string messageOf(const Status& st) {
  return st ? "(success)" : st.error().msg;
}

Status outcome(const Result<json::Value>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST(Call, SendsHeadersAndCompactBody) {
  ScriptedServer srv([](const ReceivedRequest&) { return Reply::json(200, R"({"ok":true})"); });
  auto c = at(srv.url());
  ASSERT_TRUE(call(c, "GET", "/api/cli/whoami"));
  c.token = "tok-123";
  json::Value in = json::Object{{"name", "a<b>&c"}};
  auto got = callJSON(c, "POST", "/api/cli/device", &in);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(json::write(*got), R"({"ok":true})");
  ASSERT_TRUE(call(c, "DELETE", "/api/cli/token"));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string agent = std::string("duskferry-cli/") + buildVersion;
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/cli/whoami");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["user-agent"], agent);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, R"({"name":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[2].headers["user-agent"], agent);
}

TEST(Call, ErrorTable) {
  const std::string cut401 = R"({"not_invited":true,"error":")" + std::string(5000, 'x') + R"("})";
  const std::map<std::string, Reply> replies = {
      {"/401-invited",
       Reply::json(401, R"({"error":"on the \u001b[31mwaitlist","not_invited":true})")},
      {"/401-plain", Reply::json(401, R"({"error":"token revoked"})")},
      {"/401-cut", Reply::json(401, cut401)},
      {"/401-html", Reply::http(401, "Unauthorized", "<html>go away</html>")},
      {"/402", Reply::json(402, R"({"error":"the free plan keeps 3 endpoints"})")},
      {"/402-bare", Reply::http(402, "Payment Required", "")},
      {"/404", Reply::json(404, R"({"error":"request 42 not found"})")},
      {"/500-html", Reply::http(500, "Oops", "<html><body>Internal</body></html>",
                                {{"Content-Type", "text/html"}})},
      {"/503-empty-error", Reply::http(503, "Busy", R"({"error":""})")},
      {"/418", Reply::http(418, "Whatever", "")},
      {"/304", Reply::http(304, "Not Modified", "")},
      {"/200-broken", Reply::json(200, R"({"email":)")},
      {"/200-empty", Reply::json(200, "")},
      {"/204", Reply::http(204, "No Content", "")},
  };
  ScriptedServer srv([&](const ReceivedRequest& r) {
    auto it = replies.find(r.target);
    return it == replies.end() ? Reply::json(500, "") : it->second;
  });
  const std::string signIn = "not signed in, or the token was revoked. Run: qz login";
  const std::string eoi = json::parseFirst("").error().msg;
  struct Case {
    std::string path;
    bool decode;  // callJSON instead of call
    std::string want;
    bool auth;
  };
  const Case cases[] = {
      {"/401-invited", false, "on the \\x1b[31mwaitlist", true},
      {"/401-plain", false, signIn, true},
      {"/401-cut", true, signIn, true},
      {"/401-html", false, signIn, true},
      {"/402", false,
       "the free plan keeps 3 endpoints\nPlans: " + srv.url() + "/app/settings/billing", false},
      {"/402-bare", false, "402 Payment Required\nPlans: " + srv.url() + "/app/settings/billing",
       false},
      {"/404", true, "request 42 not found", false},
      {"/500-html", false, "500 Oops", false},
      {"/503-empty-error", false, "503 Busy", false},
      {"/418", false, "418 Whatever", false},
      {"/304", false, "304 Not Modified", false},
      {"/200-broken", true, json::parseFirst(R"({"email":)").error().msg, false},
      {"/200-empty", true, eoi, false},
      {"/204", true, eoi, false},
      {"/200-empty", false, "(success)", false},
      {"/204", false, "(success)", false},
      {"/200-broken", false, "(success)", false},
  };
  auto c = at(srv.url(), "tok");
  for (const auto& k : cases) {
    Status st = k.decode ? outcome(callJSON(c, "GET", k.path)) : call(c, "GET", k.path);
    EXPECT_EQ(messageOf(st), k.want) << k.path << (k.decode ? " (decoded)" : "");
    EXPECT_EQ(!st && st.error().isAuth(), k.auth) << k.path;
  }
}

TEST(HttpDo, FollowsRedirectsWithTheOrdinaryPolicy) {
  ScriptedServer srv([](const ReceivedRequest& r) {
    // /to/<status>: answer with that status, sending the client on to /final.
    if (r.target.starts_with("/to/")) {
      return Reply::http(std::stoi(r.target.substr(4)), "Moved", "ignored",
                         {{"Location", "/final"}});
    }
    return Reply::json(200, R"({"n":1})");
  });
  struct Case {
    std::string method;
    int status;
    std::string arrives;  // the method the final request arrives with
    bool keepsBody;
  } cases[] = {
      {"GET", 301, "GET", false},       {"POST", 301, "GET", false},
      {"DELETE", 302, "GET", false},    {"PUT", 302, "GET", false},
      {"POST", 303, "GET", false},      {"PATCH", 303, "GET", false},
      {"HEAD", 303, "HEAD", false},     {"POST", 307, "POST", true},
      {"DELETE", 307, "DELETE", true},  {"PUT", 308, "PUT", true},
      {"DELETE", 308, "DELETE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " answered " + std::to_string(c.status));
    HttpRequest req;
    req.method = c.method;
    req.url = srv.url() + "/to/" + std::to_string(c.status);
    if (c.keepsBody) req.body = R"({"a":1})";
    size_t before = srv.requests().size();
    auto r = httpDo(apiClient, req);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->status, 200);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs.back().method + " " + reqs.back().target, c.arrives + " /final");
    EXPECT_EQ(reqs.back().body, c.keepsBody ? R"({"a":1})" : "");
  }
}

TEST(Call, RedirectsKeepTheCredentialWithItsOrigin) {
  ScriptedServer other([](const ReceivedRequest&) { return Reply::json(200, R"({"n":2})"); });
  ScriptedServer srv([&](const ReceivedRequest& r) {
    const std::string port = std::to_string(other.port());
    if (r.target == "/other-port") {
      return Reply::http(302, "Found", "", {{"Location", "http://127.0.0.1:" + port + "/final"}});
    }
    if (r.target == "/other-host") {
      return Reply::http(302, "Found", "", {{"Location", "http://localhost:" + port + "/final"}});
    }
    if (r.target == "/same-origin") {
      // The same origin, written with another case of the scheme.
      return Reply::http(302, "Found", "",
                         {{"Location", "HTTP://" + r.headers.at("host") + "/final"}});
    }
    if (r.target == "/loop") return Reply::http(302, "Found", "", {{"Location", "/loop"}});
    return Reply::json(200, R"({"n":1})");
  });
  auto c = at(srv.url(), "tok");
  // The token revocation: a 302 turns it into a GET, as for any other method.
  ASSERT_TRUE(call(c, "DELETE", "/other-port"));
  ASSERT_TRUE(call(c, "GET", "/other-host"));
  auto away = other.requests();
  ASSERT_EQ(away.size(), 2u);
  EXPECT_EQ(away[0].method, "GET");
  EXPECT_EQ(away[0].headers.count("authorization"), 0u);  // another port, same host
  EXPECT_EQ(away[1].headers.count("authorization"), 0u);  // another host name
  ASSERT_TRUE(call(c, "GET", "/same-origin"));
  EXPECT_EQ(srv.requests().back().target, "/final");
  EXPECT_EQ(srv.requests().back().headers["authorization"], "Bearer tok");

  size_t before = srv.requests().size();
  auto loop = call(c, "GET", "/loop");
  EXPECT_EQ(messageOf(loop), "can't reach " + srv.url() + ": Get \"" + srv.url() +
                                 "/loop\": Maximum (10) redirects followed");
  EXPECT_EQ(srv.requests().size(), before + 11u);
}

TEST(Call, StatusTextIsTheAnswersOwn) {
  ScriptedServer srv([](const ReceivedRequest& r) {
    if (r.target == "/custom") return Reply::http(500, "Oops Custom", "");
    if (r.target == "/unknown-code") return Reply::http(599, "Weird", "");
    if (r.target == "/no-phrase") return Reply{"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"};
    if (r.target == "/spaces") return Reply{"HTTP/1.1 503  Busy now \r\nContent-Length: 0\r\n\r\n"};
    return Reply::http(418, "I'm a teapot", "");
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/custom", "500 Oops Custom"}, {"/unknown-code", "599 Weird"},  {"/no-phrase", "404"},
      {"/spaces", "503  Busy now"},   {"/teapot", "418 I'm a teapot"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(messageOf(call(at(srv.url()), "GET", path)), want) << path;
  }
}

TEST(Call, TransportFailuresNameMethodURLAndCause) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort());
  auto st = call(at(refused), "DELETE", "/api/cli/token");
  EXPECT_TRUE(std::regex_match(
      messageOf(st),
      std::regex("can't reach " + refused + ": Delete \"" + refused +
                 "/api/cli/token\": Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ "
                 "ms: Couldn't connect to server")))
      << messageOf(st);

  // Only http and https are spoken, also after a redirect.
  st = call(at("file://"), "GET", "/etc/passwd");
  EXPECT_EQ(messageOf(st).rfind("can't reach file://: Get \"file:///etc/passwd\": ", 0), 0u)
      << messageOf(st);
  ScriptedServer srv([](const ReceivedRequest&) {
    return Reply::http(302, "Found", "", {{"Location", "file:///etc/passwd"}});
  });
  st = call(at(srv.url()), "GET", "/x");
  EXPECT_EQ(messageOf(st).rfind("can't reach " + srv.url() + ": Get \"", 0), 0u) << messageOf(st);

  // A URL that cannot be built is the library's complaint, not an unreachable server.
  st = call(at("http://exa mple.com"), "GET", "/api/cli/whoami");
  EXPECT_EQ(messageOf(st).rfind("parse \"http://exa mple.com/api/cli/whoami\": ", 0), 0u)
      << messageOf(st);

  // A password in the server URL never reaches a message.
  st = call(at("http://user:s3cret@127.0.0.1:" + std::to_string(unusedPort())), "GET", "/x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("Get \"http://***@127.0.0.1:"), std::string::npos)
      << st.error().msg;
}

// The milliseconds libcurl reports in its time-out message.
long timedOutAfter(const Status& st) {
  std::smatch m;
  std::string msg = messageOf(st);
  if (!std::regex_search(msg, m, std::regex("Operation timed out after ([0-9]+) milliseconds"))) {
    ADD_FAILURE() << msg;
    return -1;
  }
  return std::stol(m[1]);
}

TEST(Call, OverallLimitCoversTheBodyAndReplaysWaitLonger) {
  using std::chrono::milliseconds;
  setClientTimeoutForTesting(apiClient, milliseconds(300));
  setClientTimeoutForTesting(replayClient, milliseconds(3000));
  ScriptedServer srv([](const ReceivedRequest& r) {
    if (r.target == "/slow-body") {
      // The head and part of the body, then silence.
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"email\":", true};
    }
    return Reply{"", true};
  });
  auto c = at(srv.url());
  long body = timedOutAfter(outcome(callJSON(c, "GET", "/slow-body")));
  long get = timedOutAfter(call(c, "GET", "/api/requests/1/replay"));
  long post = timedOutAfter(call(c, "POST", "/api/requests/1"));
  long replay = timedOutAfter(call(c, "POST", "/api/requests/1/replay"));
  setClientTimeoutForTesting(apiClient, milliseconds(0));
  setClientTimeoutForTesting(replayClient, milliseconds(0));
  // libcurl measures with its own clock and may report a millisecond or two
  // short of the limit it enforced.
  for (long ms : {body, get, post}) {
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2900);
  }
  EXPECT_GE(replay, 2990);
  EXPECT_EQ(apiClient.timeout, std::chrono::seconds(30));
  EXPECT_EQ(replayClient.timeout, std::chrono::seconds(45));
}

TEST(HttpDo, StreamsAndStopsWhenAsked) {
  const std::string big(200000, 'z');
  ScriptedServer srv([&](const ReceivedRequest&) {
    return Reply::http(200, "OK", big, {{"x-release", "abc"}});
  });
  HttpRequest req;
  req.url = srv.url() + "/dl/file";
  std::string seen;
  auto r = httpDo(apiClient, req, [&](std::string_view chunk) {
    seen.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->headers["X-Release"], std::vector<std::string>{"abc"});
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(seen == big) << seen.size() << " bytes seen";

  seen.clear();
  r = httpDo(apiClient, req, [&](std::string_view chunk) {
    seen.append(chunk);
    return false;
  });
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_LT(seen.size(), big.size());

  r = httpDo(apiClient, req);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->body == big) << r->body.size() << " bytes collected";
}

}  // namespace
}  // namespace qz::testing
