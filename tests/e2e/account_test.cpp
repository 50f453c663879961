// login, logout and whoami as users run them: the real binary against scripted services,
// an HTTPS server it must not trust, and devservice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api.hpp"
#include "json.hpp"
#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

const std::string signInMessage = "not signed in, or the token was revoked. Run: qz login";

// One user's machine: a configuration home of its own and the qz binary.
class Machine {
 public:
  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    bool terminal = false) {
    ProcessOptions opts;
    opts.argv = {qzBin()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = isolatedEnv(home_.path());
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.stdoutPty = terminal;
    auto r = testing::run(opts, 30s);
    outputs_ += r.out + r.err;
    return r;
  }
  std::string configFile() const { return home_.path() + "/config/duskferry/config.json"; }
  std::string config() const { return readFileOr(configFile(), "(none)"); }
  void storeConfig(const std::string& server, const std::string& token, const std::string& email) {
    std::filesystem::create_directories(home_.path() + "/config/duskferry");
    writeFile(configFile(),
              json::write(json::Object{{"server", server}, {"token", token}, {"email", email}}));
  }
  const std::string& home() const { return home_.path(); }
  // Everything the machine printed so far, on either stream.
  const std::string& outputs() const { return outputs_; }

 private:
  TempDir home_;
  std::string outputs_;
};

std::string savedConfig(const std::string& server, const std::string& token,
                        const std::string& email) {
  std::string out = "{\n  \"server\": \"" + server + "\"";
  if (!token.empty()) out += ",\n  \"token\": \"" + token + "\"";
  if (!email.empty()) out += ",\n  \"email\": \"" + email + "\"";
  return out + "\n}";
}

// A sign-in service whose poll answers follow a script; the last answer repeats.
struct DeviceFlow {
  std::vector<Reply> polls;
  int64_t interval = 0;
  int64_t expiresIn = 60;
  std::string verifyURL;  // default: a page on the service
  Reply account = Reply::json(200, R"({"email":"ann@example.com","plan":"team"})");
  std::atomic<size_t> pollCount{0};

  Reply operator()(const ReceivedRequest& r) {
    if (r.target == "/api/cli/device") {
      // The service's own address, as the client reached it.
      auto host = r.headers.find("host");
      std::string base = "http://" + (host == r.headers.end() ? "" : host->second);
      json::Object o{{"device_code", "dc-7"},
                     {"user_code", "WXYZ-1234"},
                     {"verify_url", verifyURL.empty() ? base + "/device?c=WXYZ-1234" : verifyURL},
                     {"interval", interval},
                     {"expires_in", expiresIn}};
      return Reply::json(200, json::write(o));
    }
    if (r.target == "/api/cli/device/poll") {
      size_t i = pollCount++;
      return polls[std::min(i, polls.size() - 1)];
    }
    if (r.target == "/api/cli/whoami") {
      if (r.headers.count("authorization") == 0 ||
          r.headers.at("authorization") != "Bearer tok-fresh-9") {
        return Reply::json(401, "{}");
      }
      return account;
    }
    return Reply::json(404, R"({"error":"no such page"})");
  }
};

Reply pollStatus(const std::string& status, const std::string& token = "") {
  return Reply::json(200, json::write(json::Object{{"status", status}, {"token", token}}));
}

// The configuration file is readable by its owner alone. Windows has no such modes: there
// the file inherits the access rights of the user's profile folder.
void expectOwnerOnly(const std::string& file) {
  if (underWine()) return;
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Login, DeviceFlowSignsInAndStoresTheToken) {
  DeviceFlow flow;
  flow.polls = {pollStatus("pending"), Reply::json(200, "{}"),
                pollStatus("approved", "tok-fresh-9")};
  ScriptedServer srv([&](const ReceivedRequest& r) { return flow(r); });
  const std::string base = srv.url();
  Machine m;
  auto r = m.run({"login", "extra", "--no-browser", "--server", base + "//", "--token", "tok-old"},
                 {{"DUSKFERRY_TOKEN", "tok-env"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Your code: WXYZ-1234\n"
            "Open this link on any device and confirm the code:\n"
            "  " +
                base +
                "/device?c=WXYZ-1234\n"
                "Waiting for you to authorize\u2026\n"
                "\u2713 Signed in as ann@example.com\n");
  EXPECT_EQ(m.config(), savedConfig(base, "tok-fresh-9", "ann@example.com"));
  expectOwnerOnly(m.configFile());

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, json::write(json::Object{{"name", deviceName()}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].target, "POST /api/cli/device/poll");
    EXPECT_EQ(reqs[i].body, R"({"device_code":"dc-7"})");
  }
  // No credential from the flags or the environment goes with the device flow.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(reqs[i].headers.count("authorization"), 0u) << i;
  EXPECT_EQ(reqs[4].headers["authorization"], "Bearer tok-fresh-9");

  // Later commands find the stored server and token on their own.
  r = m.run({"whoami"});
  EXPECT_EQ(r.out, "ann@example.com (team plan) on " + base + "\n");
  EXPECT_EQ(r.exitCode, 0);
  for (const char* secret : {"tok-fresh-9", "tok-old", "tok-env", "dc-7"}) {
    EXPECT_EQ(m.outputs().find(secret), std::string::npos) << secret;
  }
}

// On a terminal the code is bold, the wait dim and the tick green, and the text beyond ASCII
// arrives as UTF-8 (on Windows through the console's Unicode output).
TEST(Login, ColourAndSymbolsOnATerminal) {
  DeviceFlow flow;
  flow.polls = {pollStatus("approved", "tok-fresh-9")};
  ScriptedServer srv([&](const ReceivedRequest& r) { return flow(r); });
  const std::string base = srv.url();
  Machine m;
  auto r = m.run({"login", "--no-browser", "--server", base}, {}, true);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string out = fromTerminal(r.out);
  EXPECT_NE(out.find("Your code: \x1b[1mWXYZ-1234\x1b[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2mWaiting for you to authorize\u2026\x1b[0m\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[32m\u2713\x1b[0m Signed in as ann@example.com\n"), std::string::npos)
      << out;
}

TEST(Login, EndsOnEveryOutcomeWithoutSaving) {
  struct Case {
    std::string name;
    std::vector<Reply> polls;
    int64_t expiresIn;
    Reply account;
    std::string err;
    int exit;
    size_t polled;
  };
  const Reply okAccount = Reply::json(200, R"({"email":"ann@example.com","plan":"team"})");
  const Case cases[] = {
      {"denied", {pollStatus("denied")}, 60, okAccount, "login was cancelled in the browser", 1, 1},
      {"expired",
       {pollStatus("pending"), pollStatus("expired")},
       60,
       okAccount,
       "the code expired; run qz login again",
       1,
       2},
      {"deadline",
       {pollStatus("approved", "tok-fresh-9")},
       0,
       okAccount,
       "timed out waiting for authorization; run qz login again",
       1,
       0},
      {"negative lifetime",
       {pollStatus("approved", "tok-fresh-9")},
       -10000000000,
       okAccount,
       "timed out waiting for authorization; run qz login again",
       1,
       0},
      {"issued token with a line break",
       {pollStatus("approved", "tok-fresh-9\r\nX-Injected: yes")},
       60,
       okAccount,
       "the token from the service holds a control character; check it or run qz login",
       1,
       1},
      {"poll refused", {Reply::json(401, "{}")}, 60, okAccount, signInMessage, 2, 1},
      {"poll failed",
       {Reply::json(503, R"({"error":"sign-in is down"})")},
       60,
       okAccount,
       "sign-in is down",
       1,
       1},
      {"account failed",
       {pollStatus("approved", "tok-fresh-9")},
       60,
       Reply::http(500, "Oops", "<html>"),
       "500 Oops",
       1,
       1},
  };
  for (const auto& c : cases) {
    DeviceFlow flow;
    flow.polls = c.polls;
    flow.expiresIn = c.expiresIn;
    flow.account = c.account;
    ScriptedServer srv([&](const ReceivedRequest& r) { return flow(r); });
    const std::string base = srv.url();
    Machine m;
    m.storeConfig("https://elsewhere.example", "tok-kept", "old@example.com");
    std::string before = m.config();
    auto r = m.run({"login", "--no-browser", "--server", base});
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.name;
    EXPECT_EQ(r.exitCode, c.exit) << c.name;
    EXPECT_EQ(flow.pollCount.load(), c.polled) << c.name;
    EXPECT_EQ(m.config(), before) << c.name;
    EXPECT_EQ(m.outputs().find("tok-fresh-9"), std::string::npos) << c.name;
  }
}

// A stand-in for the desktop's URL handler that records what it was asked to open.
class FakeOpener {
 public:
  FakeOpener() {
    writeFile(dir_.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log() + "'\n");
    chmod(dir_.file("xdg-open").c_str(), 0755);
  }
  std::string path() const { return dir_.path(); }
  std::string log() const { return dir_.file("opened.log"); }
  // Waits (bounded) until the log holds n lines, and returns it.
  std::string waitForLines(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    std::string text;
    do {
      text = readFileOr(log());
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return text;
  }

 private:
  TempDir dir_;
};

TEST(Login, OpensOnlyWebLinksInTheBrowser) {
  if (underWine()) {
    GTEST_SKIP() << "wine hands links to its own browser launcher, started by its full path in "
                    "the system folder and never found through PATH; which links are refused is "
                    "covered by the unit tests, which run under wine";
  }
  FakeOpener opener;
  const std::string printed = "Open this link on any device and confirm the code:\n  ";
  struct Case {
    std::string verifyURL;
    std::string path;  // PATH for the run
    bool opened;
  };
  std::string base;
  const Case cases[] = {
      {"file:///etc/passwd", opener.path(), false},
      {"ms-settings:privacy", opener.path(), false},
      {"", std::string(QZ_SOURCE_DIR) + "/no-such-dir", false},  // no handler to start
      {"", opener.path(), true},
  };
  for (const auto& c : cases) {
    DeviceFlow flow;
    flow.polls = {pollStatus("approved", "tok-fresh-9")};
    flow.verifyURL = c.verifyURL;
    ScriptedServer srv([&](const ReceivedRequest& r) { return flow(r); });
    base = srv.url();
    std::string link = c.verifyURL.empty() ? base + "/device?c=WXYZ-1234" : c.verifyURL;
    Machine m;
    auto r = m.run({"login", "--server", base}, {{"PATH", c.path}});
    EXPECT_EQ(r.exitCode, 0) << link << r.err;
    std::string want = c.opened ? "Opening " + link + "\n" : printed + link + "\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    if (c.opened) {
      EXPECT_EQ(opener.waitForLines(1), link + "\n");
    }
  }
  // The refused links never reached the handler, though it ran for the web link after them.
  EXPECT_EQ(readFileOr(opener.log()), base + "/device?c=WXYZ-1234\n");
}

TEST(Logout, RevokesAndClearsTheFile) {
  struct Case {
    std::string name;
    Reply reply;
    std::string out, err;
    int exit;
    bool cleared;
  };
  const Case cases[] = {
      {"revoked", Reply::http(204, "No Content", ""), "\u2713 Signed out\n", "", 0, true},
      {"already revoked", Reply::json(401, R"({"error":"gone"})"), "\u2713 Signed out\n", "", 0,
       true},
      {"service failure", Reply::http(500, "Oops", "<p>"), "", "error: 500 Oops\n", 1, false},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const ReceivedRequest&) { return c.reply; });
    Machine m;
    m.storeConfig(srv.url(), "tok-stored-1", "ann@example.com");
    std::string before = m.config();
    auto r = m.run({"logout"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.exitCode, c.exit) << c.name;
    EXPECT_EQ(m.config(), c.cleared ? savedConfig(srv.url(), "", "") : before) << c.name;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "DELETE /api/cli/token");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-stored-1");
  }
}

TEST(Logout, ServiceDownKeepsTheTokenAndOtherServerMakesNoCall) {
  Machine m;
  const std::string down = "http://127.0.0.1:" + std::to_string(unusedPort());
  m.storeConfig(down, "tok-stored-1", "ann@example.com");
  std::string before = m.config();
  auto r = m.run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err.rfind("error: can't reach " + down + ": Delete \"" + down + "/api/cli/token\": ", 0),
      0u)
      << r.err;
  EXPECT_EQ(m.config(), before);

  // Another server without a token of its own: nothing to revoke, the file is still cleared.
  ScriptedServer other([](const ReceivedRequest&) { return Reply::json(500, ""); });
  r = m.run({"logout", "--server", other.url()});
  EXPECT_EQ(r.out, "\u2713 Signed out\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(m.config(), savedConfig(down, "", ""));
  EXPECT_EQ(m.outputs().find("tok-stored-1"), std::string::npos);
}

// Two terminals saving at once: sign-ins in one loop, sign-outs in two more, side by side.
// Every run succeeds, the file read at any moment is one of the two texts whole, and no
// temporary file stays behind.
TEST(Config, SavesAtOnceNeverTearTheFileNorFail) {
  DeviceFlow flow;
  flow.polls = {pollStatus("approved", "tok-fresh-9")};
  ScriptedServer srv([&](const ReceivedRequest& r) {
    if (r.target == "/api/cli/token") return Reply::http(204, "No Content", "");
    return flow(r);
  });
  Machine m;
  const std::string in = savedConfig(srv.url(), "tok-fresh-9", "ann@example.com");
  const std::string out = savedConfig(srv.url(), "", "");
  std::filesystem::create_directories(m.home() + "/config/duskferry");
  writeFile(m.configFile(), out);

  const auto env = isolatedEnv(m.home());
  std::atomic<bool> signedIn{false};
  std::mutex mu;
  std::vector<std::string> failures;
  auto runOnce = [&](const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {qzBin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    auto r = run(o, 30s);
    if (r.exitCode == 0) return;
    std::lock_guard lock(mu);
    failures.push_back(args[0] + " exited " + std::to_string(r.exitCode) + ": " + r.err);
  };
  std::vector<std::thread> savers;
  savers.emplace_back([&] {
    for (int i = 0; i < 3; ++i) runOnce({"login", "--no-browser", "--server", srv.url()});
    signedIn = true;
  });
  for (int s = 0; s < 2; ++s) {
    savers.emplace_back([&] {
      while (!signedIn) runOnce({"logout"});
    });
  }
  std::string torn;
  size_t reads = 0;
  while (!signedIn) {
    std::string now = readFileOr(m.configFile(), "(none)");
    ++reads;
    if (now != in && now != out && torn.empty()) torn = now;
    std::this_thread::yield();
  }
  for (auto& t : savers) t.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(torn, "") << "after " << reads << " reads";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(m.home() + "/config/duskferry")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

TEST(Whoami, ShowsTheAccountOrAsksToSignIn) {
  ScriptedServer srv([](const ReceivedRequest& r) {
    if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer tok-a") {
      return Reply::json(200, R"({"Email":"ann@example.com","plan":"free","extra":1})");
    }
    return Reply::json(401, R"({"error":"who?"})");
  });
  Machine m;
  auto r = m.run({"whoami", "--server", srv.url() + "/"}, {{"DUSKFERRY_TOKEN", "tok-a"}});
  EXPECT_EQ(r.out, "ann@example.com (free plan) on " + srv.url() + "\n");
  EXPECT_EQ(r.exitCode, 0);
  r = m.run({"whoami", "--server", srv.url()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + signInMessage + "\n");
  EXPECT_EQ(r.exitCode, 2);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);
}

TEST(Whoami, RefusesATokenWithAControlCharacterBeforeSendingIt) {
  ScriptedServer srv([](const ReceivedRequest&) {
    return Reply::json(200, R"({"email":"ann@example.com","plan":"free"})");
  });
  const std::string bad = "abc\r\nX-Injected: yes";
  struct Case {
    std::string source;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool stored;
  };
  const Case cases[] = {
      {"--token", {"--token", bad}, {}, false},
      {"DUSKFERRY_TOKEN", {}, {{"DUSKFERRY_TOKEN", bad}}, false},
      {"the configuration file", {}, {}, true},
      {"DUSKFERRY_TOKEN", {}, {{"DUSKFERRY_TOKEN", "tab\tinside"}}, false},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.stored) m.storeConfig(srv.url(), bad, "ann@example.com");
    std::vector<std::string> args = {"whoami", "--server", srv.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = m.run(args, c.env);
    EXPECT_EQ(r.err, "error: the token from " + c.source +
                         " holds a control character; check it or run qz login\n");
    EXPECT_EQ(r.exitCode, 1) << c.source;
  }
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(Whoami, BuiltInServerGetsAHintWhenUnreachable) {
  Machine m;
  // A proxy that refuses stands in for a network that is down; nothing leaves the machine.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(unusedPort());
  auto r = m.run({"whoami"}, {{"HTTPS_PROXY", proxy}, {"https_proxy", proxy}});
  EXPECT_EQ(r.exitCode, 1);
  std::string server = defaultServer;
  EXPECT_EQ(
      r.err.rfind("error: can't reach " + server + ": Get \"" + server + "/api/cli/whoami\": ", 0),
      0u)
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\nIf you use another server, pass --server <url> or set DUSKFERRY_SERVER\n"))
      << r.err;
}

// The test processes are started without a search of PATH.
const char* const kOpenssl = "/usr/bin/openssl";

TEST(Whoami, RefusesAnUntrustedCertificate) {
  TempDir dir;
  TestPKI pki(dir.path());
  const ServerCert self = pki.issue("cert", {"127.0.0.1"}, true);
  int port = unusedPort();
  ProcessOptions serve;
  serve.argv = {kOpenssl, "s_server",    "-accept", "127.0.0.1:" + std::to_string(port),
                "-cert",  self.certFile, "-key",    self.keyFile,
                "-www"};
  Process tls(serve);
  ASSERT_TRUE(tls.waitForOut("ACCEPT")) << tls.err();
  const std::string server = "https://127.0.0.1:" + std::to_string(port);
  Machine m;
  auto r = m.run({"whoami", "--server", server});
  EXPECT_EQ(r.err, "error: can't reach " + server + ": Get \"" + server +
                       "/api/cli/whoami\": SSL certificate problem: self-signed certificate\n");
  EXPECT_EQ(r.exitCode, 1);

  // Trusted through SSL_CERT_FILE, the same server is reached (its page is not JSON)...
  r = m.run({"whoami", "--server", server}, {{"SSL_CERT_FILE", self.certFile}});
  EXPECT_EQ(r.err.find("can't reach"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 1);
  // ...and so through a hashed SSL_CERT_DIR...
  std::filesystem::create_directory(dir.file("trust"));
  std::filesystem::copy_file(self.certFile, dir.file("trust/cert.pem"));
  ProcessOptions rehash;
  rehash.argv = {kOpenssl, "rehash", dir.file("trust")};
  ASSERT_EQ(run(rehash).exitCode, 0);
  r = m.run({"whoami", "--server", server}, {{"SSL_CERT_DIR", dir.file("trust")}});
  EXPECT_EQ(r.err.find("can't reach"), std::string::npos) << r.err;
  // ...but only under the name the certificate carries.
  const std::string byName = "https://localhost:" + std::to_string(port);
  r = m.run({"whoami", "--server", byName}, {{"SSL_CERT_FILE", self.certFile}});
  EXPECT_EQ(r.err.rfind("error: can't reach " + byName + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("subject name"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 1);
}

#ifdef DEVSERVICE_BIN
TEST(Account, SignInAndOutAgainstDevservice) {
  DevService svc({"--auto-approve", "--email", "ann@example.com", "--plan", "Team"});
  const std::string base = svc.url();
  Machine m;
  auto r = m.run({"login", "--no-browser", "--server", base});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\u2713 Signed in as ann@example.com\n")) << r.out;
  auto stored = json::parse(m.config());
  ASSERT_TRUE(stored) << m.config();
  std::string token;
  json::Reader(*stored, "config").field("token", token);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(m.config(), savedConfig(base, token, "ann@example.com"));
  expectOwnerOnly(m.configFile());

  r = m.run({"whoami"});
  EXPECT_EQ(r.out, "ann@example.com (Team plan) on " + base + "\n");
  EXPECT_EQ(r.exitCode, 0);

  r = m.run({"logout"});
  EXPECT_EQ(r.out, "\u2713 Signed out\n");
  EXPECT_EQ(m.config(), savedConfig(base, "", ""));
  // The old token is dead at the service, not just forgotten here.
  r = m.run({"whoami"}, {{"DUSKFERRY_TOKEN", token}});
  EXPECT_EQ(r.err, "error: " + signInMessage + "\n");
  EXPECT_EQ(r.exitCode, 2);

  // Signed in again, with the service gone: logout fails and keeps the token.
  r = m.run({"login", "--no-browser"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string before = m.config();
  svc.process().signal(SIGTERM);
  svc.process().wait();
  r = m.run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("error: can't reach " + base + ": Delete ", 0), 0u) << r.err;
  EXPECT_EQ(m.config(), before);
  EXPECT_EQ(m.outputs().find(token), std::string::npos);
}
#endif

}  // namespace
}  // namespace qz::testing
