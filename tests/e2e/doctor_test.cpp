// qz doctor against real parts: devservice on loopback, the test proxy, a TLS front with
// certificates of a test PKI, and local servers on one loopback address only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.hpp"
#include "json.hpp"
#include "support.hpp"
#include "tls_support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passed both to devservice through --token-for-tests and to qz through the environment, so the
// two must stay equal. The tests also search the output for it, which is why it is a string that
// would not turn up by chance.
constexpr const char* kToken = "doctor-test-token-7f3a";
// A name that no resolver knows: only the test proxy maps it.
constexpr const char* kServiceName = "duskferry.test";

// Fixture for one qz doctor run or several in a row. A test shapes env, then doctor() starts the
// binary with env as it stands at that moment, so a change between two calls reaches the second
// run. startService() has to come before devPort() or anything else that uses dev, which is null
// until then.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DEVSERVICE_BIN
    // A skip in SetUp also keeps the test body from running, so no test goes on with env unset or
    // without a service.
    GTEST_SKIP() << "devservice is not built";
#endif
    env = isolatedEnv(home.path());
    // These variables choose the CA roots of TLS clients. A value inherited from the surrounding
    // shell would change what the trust tests see, so each starts as nullopt and a test that needs
    // one sets it.
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) env[v] = std::nullopt;
    env["DUSKFERRY_TOKEN"] = kToken;
  }

  // devservice, publishing the build of the qz under test as the current one.
  void startService() {
    // Asked of the binary itself: qz.exe is built apart from this test.
    ProcessOptions o;
    o.argv = {qzBin(), "version"};
    o.env = env;
    auto v = run(o, 60s);
    // Takes what follows the first space: "qz 1.2.3" gives "1.2.3", with any newline after it
    // kept. Without a space, find returns npos, npos + 1 wraps to 0 and the whole output is taken.
    const std::string version = v.out.substr(v.out.find(' ') + 1);
    // Written before devservice starts, so the file is in place whenever the service reads it. The
    // "release" line of the healthy test depends on this matching the binary.
    writeFile(dl.file("VERSION"), version);
    dev = std::make_unique<DevService>(
        std::vector<std::string>{"--control", "--token-for-tests", kToken, "--dl", dl.path()});
    env["DUSKFERRY_SERVER"] = dev->url();
  }
  std::string devPort() const {
    return dev->url().substr(dev->url().rfind(':') + 1);
  }

  ProcessResult doctor(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {qzBin(), "doctor"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    return run(o, 60s);
  }

  // The line of a step: "  <mark> <name padded to 13> <found>".
  static std::string line(const std::string& out, const std::string& name) {
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string l = out.substr(at, end - at);
      at = end + 1;
      // Step lines are indented by exactly two spaces and then carry a mark. A third space means
      // deeper indented text, and section headings have no indent, so both are passed over.
      if (l.rfind("  ", 0) != 0 || l.size() < 3 || l[2] == ' ') continue;
      // The mark may be a check or cross of three UTF-8 bytes or a single "!" or "-", so its end
      // is found by the next space and not by a fixed offset.
      size_t mark = l.find(' ', 2);
      if (mark == std::string::npos) continue;
      // Cuts the padded name column and then trims it: "TCP" plus ten spaces becomes "TCP". The
      // comparison is exact, and the first step with that name wins.
      std::string named = l.substr(mark + 1, 13);
      while (!named.empty() && named.back() == ' ') named.pop_back();
      if (named == name) return l;
    }
    // An empty result makes a HasSubstr check fail, but lets Not(HasSubstr) pass. Pair a negative
    // check with a positive one on the same step, as the healthy test does for "clock".
    return "";
  }

  // Members are destroyed in reverse order, so both directories outlive dev, which was given dl's
  // path.
  TempDir home, dl;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<DevService> dev;
};

TEST_F(Doctor, HealthySetupIsAllChecked) {
  startService();
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "hi"); });
  auto r = doctor({std::to_string(local.port())});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* section : {"Settings\n", "This qz\n", "Name and route\n", "Proxy\n", "TLS\n",
                              "Service\n", "Local server (port "}) {
    EXPECT_THAT(r.out, HasSubstr(section));
  }
  // Failure, warning and skip marks are looked for in the whole output, so a step that has no
  // check of its own below still fails the test when it is not passed.
  for (const char* bad : {"\u2717", "  ! ", "  - "}) EXPECT_THAT(r.out, Not(HasSubstr(bad)));
  EXPECT_THAT(line(r.out, "server"), HasSubstr(dev->url() + " (DUSKFERRY_SERVER)"));
  EXPECT_THAT(line(r.out, "token"), HasSubstr("present (DUSKFERRY_TOKEN; never shown)"));
  EXPECT_THAT(line(r.out, "release"), HasSubstr("this is the current build"));
  EXPECT_THAT(line(r.out, "account"), HasSubstr("dev@example.com (Pro plan)"));
  EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("101 Switching Protocols"));
  EXPECT_THAT(line(r.out, "ping"), HasSubstr("the service answered"));
  EXPECT_THAT(line(r.out, "clock"), HasSubstr("the service's"));
  EXPECT_THAT(line(r.out, "clock"), Not(HasSubstr("not compared")));
  // The local server listens on 127.0.0.1 alone; localhost still finds it.
  EXPECT_THAT(line(r.out, "localhost"),
              HasSubstr("::1 nothing, 127.0.0.1 HTTP (--host 127.0.0.1 goes straight there)"));
  EXPECT_THAT(r.out, HasSubstr("\u2713 qz listen would work\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
}

// The proxy step opens the route as the tunnel does: a proxy that listen gets through (a
// sign-in beyond Basic, a SOCKS proxy, TLS to the proxy) is no failure here either.
TEST_F(Doctor, ProxiesTheTunnelGetsThroughPass) {
  startService();
  struct Case {
    const char* name;
    std::string scheme, userinfo;
    bool digest;
  };
  const Case cases[] = {
      {"digest sign-in", "http", "alice:s3cret@", true},
      {"socks5h", "socks5h", "", false},
      {"https, digest sign-in", "https", "alice:s3cret@", true},
  };
  TempDir certs;
  TestPKI pki(certs.path());
  pki.issue("proxy", {"127.0.0.1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (underWine() && c.digest) continue;  // wine's system sign-in has no Digest
    TestProxy proxy;
    proxy.alias(kServiceName);
    // Only the digest cases demand a sign-in. The socks5h case has no user info in its URL and
    // leaves the proxy open.
    if (c.digest) proxy.requireDigest("alice", "s3cret");
    int port = proxy.port();
    std::optional<TlsFront> front;
    if (c.scheme == "https") {
      front.emplace(pki.cert("proxy"), pki.key("proxy"), proxy.port());
      port = std::stoi(front->url().substr(front->url().rfind(':') + 1));
      env["SSL_CERT_FILE"] = pki.caFile();
    }
    // Replaces the loopback URL set by startService. As only the proxy maps this name, a run that
    // went around the proxy could not reach the service and would fail.
    env["DUSKFERRY_SERVER"] = std::string("http://") + kServiceName + ":" + devPort();
    env["http_proxy"] = c.scheme + "://" + c.userinfo + "127.0.0.1:" + std::to_string(port);
    auto r = doctor({});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(line(r.out, "CONNECT"), HasSubstr("\u2713")) << r.out;
    EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("101 Switching Protocols")) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
  }
}

TEST_F(Doctor, RefusingProxyIsNamedAndWhatDependsOnItIsSkipped) {
  startService();
  struct Case {
    const char* name;
    std::string userinfo;  // in the proxy's URL
    std::string connect;   // in the CONNECT line
    std::string advice;
  };
  const Case cases[] = {
      {"refused outright", "",
       "refused to connect to duskferry.test:", "ask the network's administrators to allow it"},
      {"wrong credentials", "alice:n0tThis%2Fone@", "refused the user and password in its URL",
       "refused the user and password in http_proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, which works because c is a reference into cases. Under wine only the
    // first case runs.
    if (underWine() && &c != &cases[0]) break;  // the rules are the same on every system
    TestProxy proxy;
    proxy.alias(kServiceName);
    if (c.userinfo.empty()) {
      proxy.refuseWith(403, "Forbidden");
    } else {
      // The credentials in the URL differ from these, so the proxy turns the sign-in down. The
      // case with empty user info gets a plain 403 instead, which must lead to different advice.
      proxy.requireBasic("alice:s3cret", {R"(Basic realm="corp")"});
    }
    env["DUSKFERRY_SERVER"] = std::string("http://") + kServiceName + ":" + devPort();
    env["http_proxy"] = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    auto r = doctor({"--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("qz listen would not work"));
    auto v = json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ(v->at("listen_would_work"), false);
    std::map<std::string, json::Object> steps;
    // Indexed by step name so that the checks below don't depend on the order of the steps in the
    // JSON.
    for (const auto& s : v->at("steps").as_array()) {
      steps[std::string(s.at("step").as_string())] = s.as_object();
    }
    // The name step passes although this machine can't resolve duskferry.test, because resolving
    // is left to the proxy.
    EXPECT_EQ(steps["name"].at("result"), "ok");
    EXPECT_THAT(std::string(steps["name"].at("found").as_string()),
                HasSubstr("the proxy resolves it"));
    EXPECT_THAT(std::string(steps["proxy"].at("found").as_string()), HasSubstr("(http_proxy)"));
    EXPECT_EQ(steps["TCP"].at("result"), "ok");
    EXPECT_EQ(steps["CONNECT"].at("result"), "failed");
    EXPECT_THAT(std::string(steps["CONNECT"].at("found").as_string()), HasSubstr(c.connect));
    EXPECT_THAT(std::string(steps["CONNECT"].at("advice").as_string()), HasSubstr(c.advice));
    for (const char* after : {"TLS", "account", "tunnel", "ping", "clock"}) {
      EXPECT_EQ(steps[after].at("result"), "skipped") << after;
    }
    // No secret in either form.
    for (const char* secret : {kToken, "n0tThis", "alice"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(Doctor, CertificatesTheSystemDoesNotTrustAndRootsItDoesNotShip) {
  startService();
  TempDir dir;
  TestPKI pki(dir.path());
  pki.authority("Corp Inspection Root");
  pki.issue("leaf", {"localhost", "127.0.0.1"}, false, -1h, 24h, "Corp Inspection Root");
  // The front sends the leaf alone, so the root has to come from the client's own trust settings.
  // That is what the two runs vary, with the same server and the same certificate.
  TlsFront front(pki.chain({"leaf"}), pki.key("leaf"), std::stoi(devPort()));
  env["DUSKFERRY_SERVER"] = front.url();

  auto r = doctor({});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_THAT(line(r.out, "handshake"), HasSubstr("\u2717"));
  EXPECT_THAT(line(r.out, "handshake"), HasSubstr("certificate verify failed"));
  EXPECT_THAT(line(r.out, "handshake"), HasSubstr("the server sent localhost"));
  EXPECT_THAT(r.out, HasSubstr(underWine() ? "Windows does not trust the server's certificate"
                                           : "the system bundle does not trust"));
  EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("skipped: handshake failed"));

  // Trusted once the root is installed, but not one of the system's public roots: what a
  // TLS-inspecting proxy looks like. A warning, which does not stop listen.
  if (underWine()) {
    trustInWindowsStore(env, pki.cert("Corp Inspection Root"));
  } else {
    env["SSL_CERT_FILE"] = pki.cert("Corp Inspection Root");
  }
  r = doctor({});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(line(r.out, "handshake"), HasSubstr("TLSv1."));
  EXPECT_THAT(line(r.out, "chain"), HasSubstr("localhost \u2192 Corp Inspection Root"));
  // The line is found by its name, and this checks the mark in front of it: a warning, while the
  // exit status above is still 0.
  EXPECT_THAT(line(r.out, "verified by"), HasSubstr("! verified by"));
  EXPECT_THAT(line(r.out, "verified by"), HasSubstr(underWine() ? "Windows" : "SSL_CERT_FILE"));
  EXPECT_THAT(r.out, HasSubstr("breaks WebSockets on some networks"));
  EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("101 Switching Protocols"));
}

TEST_F(Doctor, RefusedTunnelHandshake) {
  startService();
  HttpRequest pause;
  pause.method = "POST";
  pause.url = dev->url() + "/_control/pause";
  pause.headers = {{"Content-Type", "application/json"}};
  pause.body = R"({"endpoint":"default","paused":true})";
  // Needs the --control flag that startService passes. The result is asserted, since without the
  // pause the tunnel would open and the checks below would fail for a misleading reason.
  auto paused = httpDo(HttpClient{20s}, pause);
  ASSERT_TRUE(paused && paused->status == 200);

  auto r = doctor({});
  EXPECT_EQ(r.exitCode, 1);
  // The account step still passes, which shows that the pause refuses the tunnel alone and that
  // the token is accepted.
  EXPECT_THAT(line(r.out, "account"), HasSubstr("\u2713"));
  EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("\u2717"));
  EXPECT_THAT(line(r.out, "tunnel"), HasSubstr("403 Forbidden (endpoint is paused"));
  EXPECT_THAT(r.out, HasSubstr("the service refuses the tunnel (endpoint is paused"));
  EXPECT_THAT(line(r.out, "ping"), HasSubstr("skipped: tunnel failed"));
  EXPECT_EQ(r.err, "error: qz listen would not work: see the steps marked \u2717\n");
}

TEST_F(Doctor, LocalServerThatSpeaksHttpsOrIsNotThere) {
  // The service is out of reach here: only the local step matters.
  env["DUSKFERRY_SERVER"] = "http://127.0.0.1:" + std::to_string(unusedPort());
  TempDir dir;
  TestPKI pki(dir.path());
  ScriptedServer tls([](const ReceivedRequest&) { return Reply::http(200, "OK", "hi"); },
                     {pki.issue("local", {"localhost", "127.0.0.1"})});
  auto r = doctor({std::to_string(tls.port())});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(line(r.out, "TCP"), HasSubstr("Connection refused"));
  EXPECT_THAT(line(r.out, "localhost"), HasSubstr("::1 nothing, 127.0.0.1 HTTPS"));
  EXPECT_THAT(r.out, HasSubstr("run qz listen " + std::to_string(tls.port()) + " --https"));

  if (underWine()) return;  // the same rules; each run costs seconds under wine
  const int nothing = unusedPort();
  r = doctor({std::to_string(nothing)});
  EXPECT_THAT(line(r.out, "localhost"), HasSubstr("::1 nothing, 127.0.0.1 nothing"));
  EXPECT_THAT(r.out, HasSubstr("nothing answers on port " + std::to_string(nothing)));
}

TEST_F(Doctor, ServiceThatNeverAnswersEndsEachStepAtItsLimit) {
  if (underWine()) GTEST_SKIP() << "the same time limits on every system";
  // The server takes the connection and the request but sends nothing back. TCP therefore passes,
  // and the steps that wait for an HTTP answer have to end by their own limits.
  ScriptedServer silent([](const ReceivedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  env["DUSKFERRY_SERVER"] = silent.url();
  env["QZ_TEST_DIAL_TIMEOUT_MS"] = "300";
  auto r = doctor({"--json"});
  // run() has a limit of 60s of its own. This makes sure that doctor ended by itself and was not
  // stopped from outside.
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  std::map<std::string, std::string> results, found;
  for (const auto& s : v->at("steps").as_array()) {
    std::string step(s.at("step").as_string());
    results[step] = s.at("result").as_string();
    found[step] = s.at("found").as_string();
  }
  // The release check gets no answer either, but counts only as a warning, unlike account and
  // tunnel.
  EXPECT_EQ(results["release"], "warning");
  EXPECT_EQ(results["TCP"], "ok");
  EXPECT_EQ(results["account"], "failed");
  EXPECT_EQ(results["tunnel"], "failed");
  EXPECT_THAT(found["tunnel"], HasSubstr("no answer in time"));
  EXPECT_EQ(results["ping"], "skipped");
}

TEST_F(Doctor, HelpExplainsIt) {
  if (underWine()) GTEST_SKIP() << "the same flag parsing on every system";
  auto r = doctor({"-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: qz doctor [port]"));
  EXPECT_THAT(r.out, HasSubstr("Exit status: 0 when qz listen would work, 1 otherwise."));
  EXPECT_THAT(r.out, HasSubstr("-json"));
  r = doctor({"notaport"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: \"notaport\" is not a port number\n");
}

}  // namespace
}  // namespace qz::testing
