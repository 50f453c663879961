// Every connection to the service through an HTTP proxy: REST calls, the download area and
// the tunnel. The service's name resolves only at the proxy, so nothing reaches it direct by
// accident.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <set>

#include "api.hpp"
#include "support.hpp"
#include "tls_support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "proxy-test-token";
// A name that no resolver knows (reserved for testing): only the proxy maps it.
constexpr const char* kServiceName = "duskferry.test";

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DEVSERVICE_BIN
    GTEST_SKIP() << "devservice is not built";
#endif
    writeFile(dl.file("VERSION"), "f00dfee\n");
    dev = std::make_unique<DevService>(std::vector<std::string>{
        "--control", "--token-for-tests", kToken, "--auto-approve", "--dl", dl.path()});
    port = dev->url().substr(dev->url().rfind(':') + 1);
    proxy.alias(kServiceName);
  }

  // The service's address under the name only the proxy knows.
  std::string server(const std::string& scheme = "http") const {
    return scheme + "://" + kServiceName + ":" + port;
  }

  ProcessOptions qz(std::vector<std::string> args, std::map<std::string, std::string> env) {
    ProcessOptions o;
    o.argv = {qzBin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = isolatedEnv(home.path());
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env) {
    auto r = testing::run(qz(std::move(args), std::move(env)), 30s);
    printed += r.out + r.err;
    return r;
  }

  // The proxy's URL with credentials in it.
  std::string proxyWith(const std::string& userinfo) const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(proxy.port());
  }

  TempDir home, dl;
  std::unique_ptr<DevService> dev;
  std::string port;
  TestProxy proxy;
  std::string printed;  // everything qz printed, on either stream
};

TEST_F(Proxy, EveryCommandGoesThroughItWithItsCredentials) {
  // The password holds a "/", written percent-encoded as a URL needs it.
  proxy.requireBasic("alice:s3cr/t", {R"(Basic realm="corp")"});
  const std::map<std::string, std::string> env = {{"http_proxy", proxyWith("alice:s3cr%2Ft")},
                                                  {"DUSKFERRY_SERVER", server()}};
  auto r = run({"login", "--no-browser"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" on " + server() + "\n"));

  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "local\n"); });
  auto o = qz({"listen", std::to_string(local.port()), "--host", "127.0.0.1"}, env);
  Process listen(o);
  ASSERT_TRUE(listen.waitForOut("Ctrl+C to stop.\n")) << listen.err();
  HttpRequest hook;
  hook.method = "POST";
  hook.url = dev->url() + "/h/default/orders";
  hook.body = "{}";
  auto sent = httpDo(HttpClient{std::chrono::seconds(20)}, hook);
  ASSERT_TRUE(sent) << sent.error().msg;
  EXPECT_EQ(sent->body, "local\n");

  r = run({"replay", "1"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("through qz listen: 200 "));
  r = run({"upgrade", "--check"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("f00dfee is available"));
  listen.signal(SIGINT);
  auto ended = listen.wait();
  printed += ended.out + ended.err;
  EXPECT_EQ(local.requests().size(), 2u);  // the webhook and its replay

  // The tunnel went through a CONNECT with the credentials; every REST call and the download
  // area's VERSION as proxied requests.
  std::vector<std::string> asked;
  bool tunnelAuthorized = false;
  for (const auto& s : proxy.seen()) {
    asked.push_back(s.method + " " + s.target);
    if (s.method == "CONNECT") tunnelAuthorized = s.proxyAuthorization == "Basic YWxpY2U6czNjci90";
  }
  const std::string base = server();
  EXPECT_THAT(asked,
              ::testing::IsSupersetOf(
                  {"POST " + base + "/api/cli/device", "GET " + base + "/api/cli/whoami",
                   "CONNECT " + std::string(kServiceName) + ":" + port,
                   "POST " + base + "/api/requests/1/replay", "GET " + base + "/dl/VERSION"}));
  EXPECT_TRUE(tunnelAuthorized);
  EXPECT_THAT(printed, Not(HasSubstr("s3cr")));
}

TEST_F(Proxy, NoProxySendsThemDirect) {
  const std::map<std::string, std::string> env = {{"http_proxy", proxy.url()},
                                                  {"NO_PROXY", "example.com, .test"},
                                                  {"DUSKFERRY_SERVER", server()},
                                                  {"DUSKFERRY_TOKEN", kToken}};
  auto r = run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("can't reach " + server() + ": "));
  EXPECT_THAT(r.err, HasSubstr(kServiceName));
  r = run({"upgrade", "--check"}, env);
  EXPECT_EQ(r.exitCode, 1);
  Process listen(qz({"listen", "3000"}, env));
  EXPECT_TRUE(listen.waitForErr("reconnecting in")) << listen.err();
  EXPECT_THAT(listen.err(), HasSubstr("can't connect to " + server() + ": "));
  EXPECT_THAT(listen.err(), Not(HasSubstr("proxy")));
  EXPECT_THAT(proxy.seen(), ::testing::IsEmpty());
}

TEST_F(Proxy, RefusalsAreTheProxysAndListenKeepsTrying) {
  // Over https every connection starts with a CONNECT, which the proxy refuses before TLS.
  const std::string target = std::string(kServiceName) + ":" + port;
  const std::string shown = "http://127.0.0.1:" + std::to_string(proxy.port());
  proxy.requireBasic("alice:right", {R"(Basic realm="corp")"});
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", proxy.url()},
                                            {"DUSKFERRY_SERVER", server("https")},
                                            {"DUSKFERRY_TOKEN", kToken}};
  const std::string askCredentials = "the proxy " + shown +
                                     " requires authentication (it asks for Basic): put the user "
                                     "and password in its URL, as in http://user:password@" +
                                     shown.substr(7);
  auto r = run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(askCredentials));
  {
    Process listen(qz({"listen", "3000"}, env));
    EXPECT_TRUE(listen.waitForErr("reconnecting in")) << listen.err();
    EXPECT_THAT(listen.err(),
                HasSubstr("can't connect to " + server("https") + ": " + askCredentials));
  }

  env["HTTPS_PROXY"] = proxyWith("alice:wrong-pass");
  r = run({"whoami"}, env);
  EXPECT_THAT(r.err, HasSubstr("the proxy http://***@" + shown.substr(7) +
                               " refused the user and password in its URL (it asks for Basic)"));

  proxy.refuseWith(403, "Forbidden");
  const std::string refusal =
      "the proxy " + shown + " refused to connect to " + target + ": 403 Forbidden";
  env["HTTPS_PROXY"] = proxy.url();
  r = run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(refusal));
  // The proxy's refusal is no refusal of the service's: listen tries again.
  Process listen(qz({"listen", "3000"}, env));
  EXPECT_TRUE(listen.waitFor([&](const std::string&, const std::string& err) {
    auto first = err.find(refusal + "; reconnecting in");
    return first != std::string::npos &&
           err.find(refusal + "; reconnecting in", first + 1) != std::string::npos;
  })) << listen.err();
  printed += listen.err();
  EXPECT_THAT(printed, Not(HasSubstr("wrong-pass")));
}

// Interim answers before the proxy's 200 are no refusal: the tunnel opens after them.
TEST_F(Proxy, TheTunnelSkipsInterimAnswersToItsConnect) {
  proxy.interimFirst(
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\nX-Progress: 1\r\n\r\n"});
  Process listen(qz(
      {"listen", "3000"},
      {{"http_proxy", proxy.url()}, {"DUSKFERRY_SERVER", server()}, {"DUSKFERRY_TOKEN", kToken}}));
  ASSERT_TRUE(listen.waitFor([](const std::string& out, const std::string& err) {
    return out.find("Ctrl+C to stop.\n") != std::string::npos ||
           err.find("reconnecting in") != std::string::npos;
  }));
  EXPECT_THAT(listen.out(), HasSubstr("Ctrl+C to stop.\n")) << listen.err();
}

// A proxy that offers Negotiate besides Basic still gets the credentials of its URL.
TEST_F(Proxy, CredentialsGoToAProxyThatAlsoOffersNegotiate) {
  proxy.requireBasic("alice:right", {"Negotiate", R"(Basic realm="corp")"});
  auto r = run({"whoami"}, {{"http_proxy", proxyWith("alice:right")},
                            {"DUSKFERRY_SERVER", server()},
                            {"DUSKFERRY_TOKEN", kToken}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" on " + server() + "\n"));
}

// A proxy that signs users in by Digest or NTLM lets the REST calls and the tunnel through
// with the credentials of its URL; the tunnel's own CONNECT carries the sign-in's last step.
TEST_F(Proxy, DigestAndNtlmSignInsCarryRestAndTheTunnel) {
  struct Case {
    const char* scheme;
    std::function<void(TestProxy&)> demand;
    bool underWine;  // wine's SSPI has the method: NTLM through winbind, no Digest package
  };
  const Case cases[] = {
      {"Digest", [](TestProxy& p) { p.requireDigest("alice", "s3cr/t"); }, false},
      {"NTLM", [](TestProxy& p) { p.requireNtlm("alice"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    if (underWine() && !c.underWine) continue;
    TestProxy signing;
    signing.alias(kServiceName);
    c.demand(signing);
    const std::map<std::string, std::string> env = {
        {"http_proxy", "http://alice:s3cr%2Ft@127.0.0.1:" + std::to_string(signing.port())},
        {"DUSKFERRY_SERVER", server()},
        {"DUSKFERRY_TOKEN", kToken}};
    auto r = run({"whoami"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Process listen(qz({"listen", "3000"}, env));
    ASSERT_TRUE(listen.waitFor([](const std::string& out, const std::string& err) {
      return out.find("Ctrl+C to stop.\n") != std::string::npos ||
             err.find("reconnecting in") != std::string::npos;
    }));
    EXPECT_THAT(listen.out(), HasSubstr("Ctrl+C to stop.\n")) << listen.err();
    listen.signal(SIGINT);
    auto ended = listen.wait();
    printed += ended.out + ended.err;

    std::string lastConnect, lastGet;
    for (const auto& s : signing.seen()) {
      if (s.method == "CONNECT") lastConnect = s.proxyAuthorization;
      if (s.method == "GET") lastGet = s.proxyAuthorization;
    }
    EXPECT_THAT(lastConnect, ::testing::StartsWith(std::string(c.scheme) + " "));
    EXPECT_THAT(lastGet, ::testing::StartsWith(std::string(c.scheme) + " "));
  }
  EXPECT_THAT(printed, Not(HasSubstr("s3cr")));
}

// Without credentials in the proxy's URL, the REST calls and the tunnel start the user's own
// NTLM sign-in (on Windows through SSPI, as the logged-on user): a negotiate message follows
// the challenge. Its completion needs a real Windows session.
TEST_F(Proxy, WithoutCredentialsBothStartTheUsersOwnNtlmSignIn) {
  proxy.requireNtlm("nobody-here");
  const std::map<std::string, std::string> env = {
      {"http_proxy", proxy.url()}, {"DUSKFERRY_SERVER", server()}, {"DUSKFERRY_TOKEN", kToken}};
  run({"whoami"}, env);
  Process listen(qz({"listen", "3000", "--quiet"}, env));
  EXPECT_TRUE(listen.waitForErr("reconnecting in")) << listen.err();
  std::set<std::string> negotiated;
  for (const auto& s : proxy.seen()) {
    // "NTLMSSP\0" and type 1, in base64.
    if (s.proxyAuthorization.starts_with("NTLM TlRMTVNTUAAB")) negotiated.insert(s.method);
  }
  EXPECT_THAT(negotiated, ::testing::ElementsAre("CONNECT", "GET"));
}

// A SOCKS proxy carries the REST calls and the tunnel alike: socks5h:// has the proxy resolve
// the service's name, socks5:// sends it an address.
TEST_F(Proxy, SocksProxiesCarryRestAndTheTunnel) {
  struct Case {
    std::string scheme, server, target;
  };
  const Case cases[] = {
      {"socks5h", server(), std::string(kServiceName) + ":" + port},
      {"socks5", "http://127.0.0.1:" + port, "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // Under wine, one case is enough to see the route handed over; the rest is libcurl's.
    if (underWine() && c.scheme != "socks5h") continue;
    TestProxy socks;
    socks.alias(kServiceName);
    const std::map<std::string, std::string> env = {
        {"http_proxy", c.scheme + "://127.0.0.1:" + std::to_string(socks.port())},
        {"DUSKFERRY_SERVER", c.server},
        {"DUSKFERRY_TOKEN", kToken}};
    auto r = run({"whoami"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Process listen(qz({"listen", "3000", "--quiet"}, env));
    EXPECT_TRUE(listen.waitForOut("Ctrl+C to stop.\n")) << listen.err();
    size_t routes = 0;
    for (const auto& s : socks.seen()) routes += s.method + " " + s.target == "SOCKS5 " + c.target;
    EXPECT_GE(routes, 2u);  // whoami's, and the tunnel's
  }
}

// A proxy reached over TLS carries REST and the tunnel with the same sign-in, and is trusted
// as the service would be: a certificate the system does not trust is refused for both.
TEST_F(Proxy, HttpsProxiesCarryRestAndTheTunnel) {
  TempDir certs;
  TestPKI pki(certs.path());
  pki.issue("proxy", {"localhost", "127.0.0.1"});
  TlsFront front(pki.cert("proxy"), pki.key("proxy"), proxy.port());
  // wine's SSPI has no Digest package; Basic still shows the sign-in inside TLS.
  if (underWine()) {
    proxy.requireBasic("alice:s3cret", {R"(Basic realm="corp")"});
  } else {
    proxy.requireDigest("alice", "s3cret");
  }
  const std::string address = front.url("localhost").substr(8);
  const std::map<std::string, std::string> env = {{"http_proxy", "https://alice:s3cret@" + address},
                                                  {"DUSKFERRY_SERVER", server()},
                                                  {"DUSKFERRY_TOKEN", kToken}};

  auto r = run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("SSL certificate problem"));
  {
    Process listen(qz({"listen", "3000"}, env));
    EXPECT_TRUE(listen.waitForErr("reconnecting in")) << listen.err();
    EXPECT_THAT(listen.err(),
                HasSubstr("can't connect to " + server() + ": the proxy https://***@" + address +
                          ": SSL certificate problem"));
    printed += listen.err();
  }

  auto trusting = [&](std::vector<std::string> args) {
    auto o = qz(std::move(args), env);
    o.env["SSL_CERT_FILE"] = pki.caFile();
    return o;
  };
  trustInWindowsStore(trusting({}).env, pki.caFile());
  r = testing::run(trusting({"whoami"}), 30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ScriptedServer local([](const ReceivedRequest& got) {
    return Reply::http(200, "OK", "local saw " + std::to_string(got.body.size()) + " bytes\n");
  });
  auto listening = trusting({"listen", std::to_string(local.port()), "--host", "127.0.0.1"});
#ifdef __SANITIZE_ADDRESS__
  // The relay's thread may still hold libcurl's TLS session with the proxy when listen ends.
  listening.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  Process listen(listening);
  ASSERT_TRUE(listen.waitForOut("Ctrl+C to stop.\n")) << listen.err();
  // Large enough both ways to fill the relay's buffers many times over.
  HttpRequest hook;
  hook.method = "POST";
  hook.url = dev->url() + "/h/default/orders";
  hook.body = std::string(300000, 'x');
  auto sent = httpDo(HttpClient{std::chrono::seconds(20)}, hook);
  ASSERT_TRUE(sent) << sent.error().msg;
  EXPECT_EQ(sent->body, "local saw 300000 bytes\n");
  listen.signal(SIGINT);
  auto ended = listen.wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  printed += r.err + ended.out + ended.err;

  // whoami's request and the tunnel's CONNECT went through it, each signed in.
  size_t rest = 0, tunnels = 0;
  for (const auto& s : proxy.seen()) {
    if (s.proxyAuthorization.empty()) continue;
    rest += s.method + " " + s.target == "GET " + server() + "/api/cli/whoami";
    tunnels += s.method + " " + s.target == "CONNECT " + std::string(kServiceName) + ":" + port;
  }
  EXPECT_GE(rest, 1u);
  EXPECT_GE(tunnels, 1u);
  EXPECT_GE(front.handshakes(), 2);
  EXPECT_THAT(printed, Not(HasSubstr("s3cret")));
}

// A wrong password is the proxy's refusal, and the tunnel keeps trying.
TEST_F(Proxy, TheTunnelTellsARefusedDigestSignInAsTheProxys) {
  if (underWine()) GTEST_SKIP() << "wine's SSPI has no Digest package";
  proxy.requireDigest("alice", "right");
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(proxy.port());
  Process listen(qz({"listen", "3000"}, {{"http_proxy", proxyWith("alice:wrong-pass")},
                                         {"DUSKFERRY_SERVER", server()},
                                         {"DUSKFERRY_TOKEN", kToken}}));
  ASSERT_TRUE(listen.waitForErr("reconnecting in")) << listen.err();
  EXPECT_THAT(listen.err(),
              HasSubstr("can't connect to " + server() + ": the proxy " + shown +
                        " refused the user and password in its URL (it asks for Digest)"));
  EXPECT_THAT(listen.err(), Not(HasSubstr("wrong-pass")));
}

// A proxy that takes the connection and never answers: the dial's limit ends the attempt,
// and Ctrl+C ends one at once.
TEST_F(Proxy, AStalledProxyDialEndsOnItsLimitAndOnInterrupt) {
  for (const char* dialLimit : {"300", "60000"}) {
    SCOPED_TRACE(dialLimit);
    int port = 0;
    int fd = listenLoopback(port);
    // Quiet: no look for a newer build goes through the proxy first.
    Process listen(qz({"listen", "3000", "--quiet"},
                      {{"http_proxy", "http://127.0.0.1:" + std::to_string(port)},
                       {"QZ_TEST_DIAL_TIMEOUT_MS", dialLimit},
                       {"DUSKFERRY_SERVER", server()},
                       {"DUSKFERRY_TOKEN", kToken}}));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    int held = accept(fd, nullptr, nullptr);  // and never answered
    if (std::string(dialLimit) == "300") {
      EXPECT_TRUE(listen.waitForErr("timed out after 300ms; reconnecting in")) << listen.err();
    } else {
      listen.signal(SIGINT);
      auto ended = listen.wait(3s);
      EXPECT_EQ(ended.exitCode, 0) << ended.err;
    }
    close(held);
    close(fd);
  }
}

// The current user's proxy settings as Windows keeps them: a fixed proxy and its bypass list
// in the registry value that the Internet options write.
void setSystemProxy(const std::string& winePrefix, const std::string& proxy,
                    const std::string& bypass) {
  std::string blob;
  auto dword = [&blob](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  dword(0x46);  // the format's version
  dword(1);     // a counter of changes
  dword(0x3);   // direct, and a proxy
  dword(static_cast<uint32_t>(proxy.size()));
  blob += proxy;
  dword(static_cast<uint32_t>(bypass.size()));
  blob += bypass;
  dword(0);  // no configuration script
  std::string hexList;
  for (unsigned char c : blob) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", c);
    hexList += (hexList.empty() ? "" : ",") + std::string(b);
  }
  const std::string reg = winePrefix + "/user.reg";
  writeFile(reg, readFileOr(reg) +
                     "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Internet "
                     "Settings\\\\Connections] 1700000000\n\"DefaultConnectionSettings\"=hex:" +
                     hexList + "\n");
}

// Without any proxy variable, qz.exe takes the route the user's Windows settings give.
TEST_F(Proxy, WindowsSettingsApplyWhenNoVariableIsSet) {
  if (!underWine()) GTEST_SKIP() << "the system's proxy settings are Windows'";
  auto env = isolatedEnv(home.path());
  setSystemProxy(*env["WINEPREFIX"], "127.0.0.1:" + std::to_string(proxy.port()),
                 "*.example.com;<local>");
  const std::map<std::string, std::string> vars = {{"DUSKFERRY_SERVER", server()},
                                                   {"DUSKFERRY_TOKEN", kToken}};
  auto r = run({"whoami"}, vars);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Process listen(qz({"listen", "3000"}, vars));
  EXPECT_TRUE(listen.waitForOut("Ctrl+C to stop.\n")) << listen.err();
  std::vector<std::string> asked;
  for (const auto& s : proxy.seen()) asked.push_back(s.method + " " + s.target);
  EXPECT_THAT(asked,
              ::testing::IsSupersetOf({"GET " + server() + "/api/cli/whoami",
                                       "CONNECT " + std::string(kServiceName) + ":" + port}));
}

}  // namespace
}  // namespace qz::testing
