// devservice's REST side against a live instance on a loopback port: sign-in, tokens,
// capture, listings, detail, the download area, the control API and input checking.

#include "service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "signature.hpp"
#include "test_support.hpp"

namespace devservice {
namespace {

using namespace testing;
namespace json = qz::json;

// Each test starts its own service and talks to it over HTTP, with the library API used for setup
// that has no public path. As a fresh service numbers its requests from 1, tests refer to captures
// by the order in which they sent them. The sign-in tests follow a code from creation through
// decision to token, the capture tests compare what was sent with what the listing and detail
// answers show, and the rest cover refusals, downloads and the control API.
TEST(DeviceFlow, ApprovedCodeYieldsAWorkingTokenThatCanBeRevoked) {
  auto svc = startService();
  const auto base = svc->baseURL();
  auto start = post(base, "/api/cli/device", R"({"name":"box"})");
  ASSERT_EQ(start.status, 200) << start.body;
  const auto d = start.json();
  // These two are the defaults of deviceInterval and deviceExpiresIn in Options.
  EXPECT_EQ(d.at("interval").as_int64(), 1);
  EXPECT_EQ(d.at("expires_in").as_int64(), 600);
  const std::string code = str(d, "device_code"), user = str(d, "user_code");
  EXPECT_EQ(str(d, "verify_url"), base + "/device?code=" + user);

  const std::string poll = json::write(json::Object{{"device_code", code}});
  // Polling a pending code does not use it up: the same body is sent again after the approval and
  // then gets the token.
  EXPECT_EQ(str(post(base, "/api/cli/device/poll", poll).json(), "status"), "pending");

  // A person approves on the verification page.
  auto page = get(base, "/device?code=" + user);
  // The code from the link is already filled into the form, so the person does not have to type
  // it.
  EXPECT_NE(page.body.find("value=\"" + user + "\""), std::string::npos);
  // Sent as a browser sends a form, hence %40 for the @ in the address.
  auto approved = call(base, http::verb::post, "/device",
                       "code=" + user + "&email=dev%40example.com&decision=approve");
  EXPECT_EQ(approved.status, 200) << approved.body;

  const auto done = post(base, "/api/cli/device/poll", poll).json();
  ASSERT_EQ(str(done, "status"), "approved");
  const std::string token = str(done, "token");
  // The first approved poll handed out the token, so the same code now reads as expired.
  EXPECT_EQ(str(post(base, "/api/cli/device/poll", poll).json(), "status"), "expired")
      << "a code yields one token";

  auto who = get(base, "/api/cli/whoami", token);
  EXPECT_EQ(who.body, R"({"email":"dev@example.com","plan":"Pro"})");
  // The token revokes itself: the call that ends it still succeeds, and the next use gets 401.
  EXPECT_EQ(call(base, http::verb::delete_, "/api/cli/token", "", token).status, 204);
  auto after = get(base, "/api/cli/whoami", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_FALSE(str(after.json(), "error").empty());
}

TEST(DeviceFlow, DecisionsAndAutoApprove) {
  // The decision and the status a poll reports are different words, "deny" and "denied", so each
  // pair lists both.
  for (auto [decision, word] : {std::pair{"deny", "denied"}, {"expire", "expired"}}) {
    auto svc = startService();
    auto d = post(svc->baseURL(), "/api/cli/device", "{}").json();
    ASSERT_TRUE(svc->decideDevice(str(d, "user_code"), decision));
    auto p = post(svc->baseURL(), "/api/cli/device/poll",
                  json::write(json::Object{{"device_code", str(d, "device_code")}}));
    EXPECT_EQ(str(p.json(), "status"), word);
  }
  Options o;
  // With this set, the first poll is approved without any decision, and its token must work like
  // one from the page.
  o.autoApprove = true;
  auto svc = startService(o);
  auto d = post(svc->baseURL(), "/api/cli/device", R"({"name":"x"})").json();
  auto p = post(svc->baseURL(), "/api/cli/device/poll",
                json::write(json::Object{{"device_code", str(d, "device_code")}}))
               .json();
  EXPECT_EQ(str(p, "status"), "approved");
  EXPECT_EQ(get(svc->baseURL(), "/api/cli/whoami", str(p, "token")).status, 200);
}

TEST(Auth, MissingWrongAndUninvited) {
  auto svc = startService();
  // The false puts the account on the waitlist. It can still be issued a token, which is what lets
  // the test reach the second kind of 401.
  ASSERT_TRUE(svc->addAccount("wait@example.com", "Free", false));
  auto waiting = svc->issueToken("wait@example.com");
  ASSERT_TRUE(waiting);
  for (const std::string token : {"", "nope"}) {
    auto a = get(svc->baseURL(), "/api/endpoints", token);
    EXPECT_EQ(a.status, 401);
    EXPECT_FALSE(str(a.json(), "error").empty());
    // The mark must be absent here, so that a client can tell a bad token from an account that is
    // still waiting.
    EXPECT_EQ(a.json().as_object().if_contains("not_invited"), nullptr);
  }
  auto a = get(svc->baseURL(), "/api/cli/whoami", *waiting);
  EXPECT_EQ(a.status, 401);
  EXPECT_TRUE(a.json().at("not_invited").as_bool());
  EXPECT_FALSE(str(a.json(), "error").empty());
}

TEST(BadInput, AnswersFourHundredWithAnError) {
  auto svc = startService();
  const auto base = svc->baseURL();
  // Creates request 1, so the replay cases below fail for their bodies and not because the request
  // is missing.
  post(base, "/h/default", "x");
  // A malformed parameter or body gives 400, while an id or endpoint that does not exist gives
  // 404; id 0 is turned down by requestPath. "a b" and "G T" fail because header names and methods
  // cannot contain a space.
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {http::verb::post, "/api/cli/device", "not json", 400},
      {http::verb::post, "/api/cli/device", "[1,2]", 400},
      {http::verb::post, "/api/cli/device", R"({"name":5})", 400},
      {http::verb::post, "/api/cli/device/poll", R"({"device_code":""})", 400},
      {http::verb::post, "/api/cli/device/poll", R"({"device_code":"unknown"})", 400},
      {http::verb::get, "/api/requests?limit=ten", "", 400},
      {http::verb::get, "/api/requests?before=x", "", 400},
      {http::verb::get, "/api/requests?endpoint=other", "", 404},
      {http::verb::get, "/api/requests/0", "", 404},
      {http::verb::get, "/api/requests/99", "", 404},
      {http::verb::post, "/api/requests/1/replay", "{", 400},
      {http::verb::post, "/api/requests/1/replay", R"({"headers":{"a":1}})", 400},
      {http::verb::post, "/api/requests/1/replay", R"({"headers":{"a b":"1"}})", 400},
      {http::verb::post, "/api/requests/1/replay", R"({"method":"G T"})", 400},
      {http::verb::post, "/api/requests/1/replay", R"({"target":"url"})", 400},
      {http::verb::post, "/api/requests/1/replay", R"({"resign":"yes"})", 400},
      {http::verb::post, "/api/endpoints", "", 405},
  };
  for (const auto& c : cases) {
    // Sent with a valid token throughout, so that a 401 cannot hide the status under test.
    auto a = call(base, c.method, c.target, c.body, kToken);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " -> " << a.body;
    EXPECT_FALSE(str(a.json(), "error").empty()) << c.target << " " << c.body;
  }
}

TEST(Capture, StoresEveryPartAndListsNewestFirst) {
  Options o;
  // With a secret set, the signed request below can be judged valid and the unsigned one missing.
  o.secret = "s3cret";
  auto svc = startService(o);
  const auto base = svc->baseURL();
  ASSERT_TRUE(svc->addEndpoint("second"));
  const std::string body = R"({"type":"invoice.paid","n":1})";
  // Becomes request 1. The %2F and %20 are there to show where the service decodes the target and
  // where it keeps it as sent.
  auto a = call(base, http::verb::post, "/h/default/a%2Fb/c?x=1&y=%20", body, "",
                {{"Authorization", "Basic c2VjcmV0"},
                 {"Content-Type", "application/json"},
                 {std::string(kSignatureHeader), signBody("s3cret", body)}});
  EXPECT_EQ(a.status, 200) << a.body;
  // Becomes request 2. The length is given because the body starts with a zero byte, at which a
  // plain literal would end.
  call(base, http::verb::put, "/h/default", std::string("\x00\xff\x01", 3), "",
       {{"X-Event-Type", "ping"}});
  // Becomes request 3, on the other endpoint.
  call(base, http::verb::get, "/h/second/other", "");

  auto list = get(base, "/api/requests", kToken).json().as_array();
  // Three were captured but two are listed: without an endpoint parameter the one sent to "second"
  // is left out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_int64(), 2);
  EXPECT_EQ(str(list[0], "method"), "PUT");
  EXPECT_EQ(str(list[0], "path"), "/");
  EXPECT_EQ(str(list[0], "event"), "ping");
  EXPECT_EQ(list[0].at("size").as_int64(), 3);
  // No CLI is connected, so nothing was delivered and there is no outcome to show.
  EXPECT_EQ(json::write(list[0].at("latest")), R"({"status":null,"ms":null,"error":null})");
  // The listing shows the path decoded, "/a%2Fb/c" as "/a/b/c"; the url in the detail further down
  // keeps the %2F.
  EXPECT_EQ(str(list[1], "path"), "/a/b/c");
  // This event name comes from the type field of the JSON body, whereas request 2 took its name
  // from the X-Event-Type header.
  EXPECT_EQ(str(list[1], "event"), "invoice.paid");
  EXPECT_NE(str(list[1], "received_at").find('T'), std::string::npos);

  // Pairs a query with the ids it must list, newest first. before=2 leaves out 2 itself, q ignores
  // case and also finds the Authorization value, and a limit of 0 still gives one entry.
  struct Filter {
    std::string query;
    std::vector<int64_t> ids;
  } filters[] = {
      {"?limit=1", {2}},    {"?before=2", {1}},        {"?q=INVOICE", {1}},
      {"?q=c2VjcmV0", {1}}, {"?endpoint=second", {3}}, {"?failed=1", {}},
      {"?replayed=1", {}},  {"?limit=500", {2, 1}},    {"?limit=0", {2}},
  };
  for (const auto& f : filters) {
    std::vector<int64_t> ids;
    const auto listed = get(base, "/api/requests" + f.query, kToken).json();
    for (const auto& r : listed.as_array()) ids.push_back(r.at("id").as_int64());
    EXPECT_EQ(ids, f.ids) << f.query;
  }

  auto d = get(base, "/api/requests/1", kToken).json();
  EXPECT_EQ(str(d, "query"), "x=1&y=%20");
  EXPECT_EQ(str(d, "body"), body);
  // A text body is given as it is and body_base64 is null; for the binary request 2 it is the
  // other way round.
  EXPECT_TRUE(d.at("body_base64").is_null());
  EXPECT_EQ(str(d, "content_type"), "application/json");
  EXPECT_EQ(str(d, "source_ip"), "127.0.0.1");
  EXPECT_EQ(str(d, "url"), base + "/h/default/a%2Fb/c?x=1&y=%20");
  EXPECT_EQ(str(d.at("signature"), "state"), "valid");
  // Without this flag the loop would pass just as well if the header were missing altogether.
  bool sawAuth = false;
  for (const auto& h : d.at("headers").as_array()) {
    if (str(h, "name") != "Authorization") continue;
    sawAuth = true;
    EXPECT_TRUE(h.at("masked").as_bool());
    EXPECT_EQ(str(h, "value"), "");
  }
  EXPECT_TRUE(sawAuth);
  // With reveal=1 the same request shows the value that was masked above.
  auto revealed = get(base, "/api/requests/1?reveal=1", kToken);
  EXPECT_NE(revealed.body.find("Basic c2VjcmV0"), std::string::npos);

  auto binary = get(base, "/api/requests/2", kToken).json();
  EXPECT_TRUE(binary.at("body").is_null());
  // The bytes 00 FF 01 split into the six-bit groups 0, 15, 60 and 1, which base64 writes as A, P,
  // 8 and B.
  EXPECT_EQ(str(binary, "body_base64"), "AP8B");
  EXPECT_EQ(str(binary.at("signature"), "state"), "missing");
}

TEST(Capture, SignatureVerdicts) {
  // Covers secret and header in combination. A header without a secret cannot be checked, so it is
  // "unchecked"; with neither there is nothing to report and the signature is null.
  struct Case {
    std::string secret;
    std::optional<std::string> header;
    std::string state;  // "" when there is no verdict
  } cases[] = {
      {"k", signBody("k", "hello"), "valid"},
      {"k", signBody("other", "hello"), "invalid"},
      {"", signBody("k", "hello"), "unchecked"},
      {"k", std::nullopt, "missing"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.secret = c.secret;
    auto svc = startService(o);
    std::vector<std::pair<std::string, std::string>> h;
    if (c.header) h.emplace_back(std::string(kSignatureHeader), *c.header);
    call(svc->baseURL(), http::verb::post, "/h/default", "hello", "", h);
    // Always request 1, because each case has a service of its own.
    auto d = get(svc->baseURL(), "/api/requests/1", kToken).json();
    if (c.state.empty()) {
      EXPECT_TRUE(d.at("signature").is_null());
    } else {
      EXPECT_EQ(str(d.at("signature"), "state"), c.state);
      EXPECT_EQ(str(d.at("signature"), "provider"), "hmac-sha256");
    }
  }
}

TEST(Capture, PausedOrUnknownEndpointStoresNothing) {
  auto svc = startService();
  ASSERT_TRUE(svc->pauseEndpoint("default"));
  // A paused endpoint exists but takes nothing, hence 410; an unknown name gets 404. The count
  // below shows that neither request was stored.
  EXPECT_EQ(post(svc->baseURL(), "/h/default/x", "a").status, 410);
  EXPECT_EQ(post(svc->baseURL(), "/h/missing", "a").status, 404);
  EXPECT_EQ(svc->requestCount(), 0u);
  auto eps = get(svc->baseURL(), "/api/endpoints", kToken);
  // Compared as raw text, so the order of the keys is part of the expectation.
  EXPECT_EQ(eps.body, R"([{"name":"default","url":")" + svc->baseURL() +
                          R"(/h/default","forward_path":"","listening":false,"paused":true}])");
}

TEST(Downloads, ServesFilesOfTheDirectoryOnly) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("dsdl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which writes the file out before
  // the service reads it.
  std::ofstream(dir / "VERSION") << "a6f0f40\n";
  std::ofstream(dir / "qz-linux-amd64") << "binary";
  std::ofstream(dir / "install.sh") << "#!/bin/sh\n";
  std::ofstream(dir / "install.ps1") << "& { }\n";
  Options o;
  o.dlDir = dir.string();
  auto svc = startService(o);
  // The installers are text at the top as well as in the download area: irm hands a text
  // answer to iex as a string.
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string target, body, type;
  };
  for (const auto& c :
       std::vector<Case>{{"/dl/VERSION", "a6f0f40\n", text},
                         {"/dl/qz-linux-amd64", "binary", "application/octet-stream"},
                         {"/install.sh", "#!/bin/sh\n", text},
                         {"/install.ps1", "& { }\n", text},
                         {"/dl/install.sh", "#!/bin/sh\n", text}}) {
    auto got = get(svc->baseURL(), c.target);
    EXPECT_EQ(got.status, 200) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
    EXPECT_EQ(got.headers[http::field::content_type], c.type) << c.target;
  }
  // These are a file that is not there, an encoded step out of the directory, the directory
  // itself, an empty name, and two top-level paths that are not among the two installers.
  for (std::string bad :
       {"/dl/checksums.txt", "/dl/..%2FVERSION", "/dl/.", "/dl/", "/VERSION", "/install.bat"}) {
    EXPECT_EQ(get(svc->baseURL(), bad).status, 404) << bad;
  }
  // The path is known and just the method is wrong, so this is 405 and not 404.
  EXPECT_EQ(post(svc->baseURL(), "/install.sh", "").status, 405);
  std::filesystem::remove_all(dir);
  // With no download directory set, both the folder and the installers at the top answer 404.
  auto none = startService();
  EXPECT_EQ(get(none->baseURL(), "/dl/VERSION").status, 404);
  EXPECT_EQ(get(none->baseURL(), "/install.sh").status, 404);
}

TEST(Control, OnlyWhenEnabled) {
  auto off = startService();
  // Without the option the control paths answer as if they did not exist.
  EXPECT_EQ(post(off->baseURL(), "/_control/tokens", "{}").status, 404);

  Options o;
  o.control = true;
  auto svc = startService(o);
  const auto base = svc->baseURL();
  EXPECT_EQ(post(base, "/_control/accounts", R"({"email":"b@example.com","plan":"Free"})").status,
            200);
  EXPECT_EQ(post(base, "/_control/endpoints",
                 R"({"name":"hooks","email":"b@example.com","forward_path":"/wh"})")
                .status,
            200);
  auto tok = str(post(base, "/_control/tokens", R"({"email":"b@example.com"})").json(), "token");
  EXPECT_EQ(get(base, "/api/cli/whoami", tok).body, R"({"email":"b@example.com","plan":"Free"})");
  EXPECT_EQ(post(base, "/_control/plan", R"({"email":"b@example.com","plan":"Team"})").status, 200);
  // The token is the one issued before the change, so the plan is looked up on each call and not
  // fixed when the token is made.
  EXPECT_EQ(str(get(base, "/api/cli/whoami", tok).json(), "plan"), "Team");
  auto eps = get(base, "/api/endpoints", tok).json().as_array();
  // The default endpoint belongs to the first account, so this token lists just "hooks".
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(str(eps[0], "forward_path"), "/wh");
  EXPECT_EQ(post(base, "/_control/revoke", json::write(json::Object{{"token", tok}})).status, 200);
  EXPECT_EQ(get(base, "/api/cli/whoami", tok).status, 401);
  EXPECT_EQ(post(base, "/_control/plan", R"({"plan":"Gold"})").status, 400);
  // No CLI is connected, so there is no tunnel for the fault to act on.
  EXPECT_EQ(post(base, "/_control/fault", R"({"kind":"drop"})").status, 409);
  // Nothing connects within the 50 ms, so the wait ends in a time-out.
  EXPECT_EQ(post(base, "/_control/wait", R"({"timeout_ms":50})").status, 408);
}

}  // namespace
}  // namespace devservice
