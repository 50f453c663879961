// What the service, a proxy or a setting supplies, as the real binary shows it: credentials
// in the server's or the proxy's URL never appear, and escape sequences from the network are
// made harmless on a terminal while a file or a pipe gets them unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base64.hpp"
#include "support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

// Builds the options without starting anything, so a caller can still change them before the run,
// as the redirect test does with opts.env. The result refers to home's path, so home has to
// outlive the process.
ProcessOptions qzOptions(const TempDir& home, const std::vector<std::string>& args, const Env& env,
                         bool terminal) {
  ProcessOptions o;
  o.argv = {qzBin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = isolatedEnv(home.path());
  // The test's own entries go in last and replace an isolated default of the same name; a plain
  // insert would keep the default.
  for (const auto& [k, v] : env) o.env.insert_or_assign(k, v);
  o.stdoutPty = terminal;
  o.stderrPty = terminal;
  return o;
}

// Both streams: on a terminal they share it.
std::string everything(const ProcessResult& r, bool terminal) {
  return terminal ? fromTerminal(r.out) : r.out + r.err;
}

ProcessResult runQz(const std::vector<std::string>& args, const Env& env = {},
                    bool terminal = false) {
  TempDir home;
  return run(qzOptions(home, args, env, terminal), 30s);
}

// listen until its first reconnect line, then Ctrl+C; everything it wrote.
std::string firstReconnect(const std::vector<std::string>& args, bool terminal) {
  // A fresh home for each run, declared before the process so that it is removed after the process
  // is gone.
  TempDir home;
  std::vector<std::string> argv = {"listen", "3000", "--quiet", "--token", "tok"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process qz(qzOptions(home, argv, {}, terminal));
  // The two streams are joined before the search, so it doesn't matter which of them carries the
  // line.
  bool reconnecting = qz.waitFor([](const std::string& out, const std::string& err) {
    return (out + err).find("reconnecting in") != std::string::npos;
  });
  // Sent even when the wait failed: listen would otherwise go on retrying and wait() would have no
  // exit to collect. The check comes after wait() so that a failure can print the complete output.
  qz.signal(SIGINT);
  auto r = qz.wait();
  EXPECT_TRUE(reconnecting) << r.out << r.err;
  return everything(r, terminal);
}

Reply account(const std::string& email = "ann@example.com", const std::string& plan = "free") {
  return Reply::json(200, R"({"email":")" + email + R"(","plan":")" + plan + R"("})");
}

// Under wine every run of qz.exe takes seconds: there the first cases of a table stand for
// the rest, whose texts come from the same code on both systems.
bool enoughUnderWine(size_t done, size_t enough = 2) {
  // done is the index of the case about to run, which equals the number already run: with enough
  // at 2, cases 0 and 1 run and the loop stops at 2.
  return underWine() && done >= enough;
}

TEST(ShownCredentials, TheServerURLsUserInformationIsMaskedEverywhere) {
  // The 402 serves two rows at once: endpoints shows its error text, while upgrade --check reports
  // the status of /dl/VERSION.
  ScriptedServer srv([](const ReceivedRequest& r) {
    if (r.target == "/api/cli/whoami") return account();
    return Reply::json(402, R"({"error":"the free plan keeps 3 endpoints"})");
  });
  const std::string up = "127.0.0.1:" + std::to_string(srv.port());
  const std::string down = "127.0.0.1:" + std::to_string(unusedPort());
  struct Case {
    std::vector<std::string> args;  // "--server" follows, then the server URL
    std::string host;               // where that URL points
    std::string want;               // "<server>" standing for the URL as shown
  };
  // Texts that end in ": " stop before the cause of the failure, which is left out of the match.
  // The first two rows also run under wine, so they cover one server that answers and one that
  // can't be reached.
  const Case cases[] = {
      {{"whoami", "--token", "tok"}, up, "ann@example.com (free plan) on <server>\n"},
      {{"listen", "3000", "--token", "tok"}, down, "can't connect to <server>: "},
      {{"whoami", "--token", "tok"},
       down,
       "error: can't reach <server>: Get \"<server>/api/cli/whoami\": "},
      {{"endpoints", "--token", "tok"},
       up,
       "error: the free plan keeps 3 endpoints\nPlans: <server>/app/settings/billing\n"},
      {{"upgrade", "--check"},
       up,
       "error: could not check for updates: <server>/dl/VERSION returned 402 Payment Required"},
  };
  for (const std::string userinfo : {"k3y-as-user", "alice:s3cret"}) {
    for (size_t i = 0; i < std::size(cases) && !enoughUnderWine(i); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(userinfo + ": " + c.args[0] + " at " + c.host);
      std::vector<std::string> args = c.args;
      // The URL is appended last because the listen branch below takes it from args.back().
      args.insert(args.end(), {"--server", "http://" + userinfo + "@" + c.host});
      std::string text;
      // listen doesn't end by itself when the server is down, so it can't go through runQz.
      // firstReconnect supplies its own listen arguments, hence just the URL is handed over.
      if (c.args[0] == "listen") {
        text = firstReconnect({"--server", args.back()}, false);
      } else {
        auto r = runQz(args);
        text = r.out + r.err;
      }
      std::string want = c.want;
      // Replaces each of the placeholder's 8 characters, as often as it occurs: the "can't reach"
      // row has it twice. The loop ends because the masked URL doesn't contain "<server>" itself.
      for (size_t at; (at = want.find("<server>")) != std::string::npos;) {
        want.replace(at, 8, "http://***@" + c.host);
      }
      EXPECT_THAT(text, HasSubstr(want));
      EXPECT_THAT(text, Not(HasSubstr("s3cret")));
      EXPECT_THAT(text, Not(HasSubstr("alice")));
      EXPECT_THAT(text, Not(HasSubstr("k3y")));
    }
    if (underWine()) break;
  }
}

// A mistyped server URL may still hold a password: it is refused at once, before any command
// runs (listen too, instead of retrying for ever), and nothing of it is shown.
TEST(ShownCredentials, AMistypedServerURLIsRefusedWithoutShowingIt) {
  const std::string host = "127.0.0.1:" + std::to_string(unusedPort());
  const std::vector<std::string> commands[] = {
      {"whoami", "--token", "tok"}, {"listen", "3000", "--token", "tok"}, {"doctor"}};
  // Three ways to miss the form: no scheme, one slash instead of two, and a space after the port.
  // In the first, "alice:" stands where a scheme would.
  for (const std::string& server : {"alice:s3cret@" + host, "http:/alice:s3cret@" + host,
                                    "http://alice:s3cret@" + host + " x"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " --server " + server);
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--server", server});
      auto r = runQz(args);
      // For listen, an exit code of its own is also the proof that it didn't start retrying.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.out + r.err, HasSubstr("the server URL from --server is not an http:// or "
                                           "https:// address"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("alice")));
      if (underWine()) break;
    }
    if (underWine()) break;
  }
}

TEST(ShownCredentials, AProxyPasswordWithASlashIsUsedWholeAndNeverShown) {
  ScriptedServer srv([](const ReceivedRequest&) { return account(); });
  const std::string server = "http://svc.test:" + std::to_string(srv.port());
  struct Case {
    std::string setting;  // http_proxy, "%d" standing for the proxy's port
    std::string accepts;  // the credentials the proxy takes
    bool reached;
    bool named;  // the message names the proxy
  };
  // The first two rows log in, with and without a scheme. The next two meet a proxy that wants
  // another password, so the refusal has to name the proxy in masked form.
  const Case cases[] = {
      {"http://bob:2024/Winter@127.0.0.1:%d", "bob:2024/Winter", true, false},
      {"bob:2024/Winter@127.0.0.1:%d", "bob:2024/Winter", true, false},
      {"http://bob:2024/Winter@127.0.0.1:%d", "bob:another", false, true},
      {"http://bob:2024 Winter@127.0.0.1:%d", "bob:another", false, true},
      // libcurl's own complaint quotes the proxy it was given.
      {"socks9://bob:2024/Winter@127.0.0.1:%d", "bob:2024/Winter", false, false},
  };
  for (size_t i = 0; i < std::size(cases) && !enoughUnderWine(i); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.setting);
    TestProxy proxy;
    proxy.alias("svc.test");
    proxy.requireBasic(c.accepts, {"Basic realm=\"corp\""});
    std::string setting = c.setting;
    // The port is known once the proxy exists, so it is filled in here. Each setting must contain
    // "%d": replace() throws when find() returns npos.
    setting.replace(setting.find("%d"), 2, std::to_string(proxy.port()));
    auto r = runQz({"whoami", "--server", server, "--token", "tok"}, {{"http_proxy", setting}});
    EXPECT_EQ(r.exitCode, c.reached ? 0 : 1) << r.err;
    if (c.reached) {
      EXPECT_EQ(r.out, "ann@example.com (free plan) on " + server + "\n");
      auto seen = proxy.seen();
      ASSERT_FALSE(seen.empty());
      // The last request is the one compared, since a client may first ask without credentials and
      // repeat the request after a 407.
      EXPECT_EQ(seen.back().proxyAuthorization, "Basic " + encodeBase64(c.accepts));
    } else if (c.named) {
      EXPECT_THAT(r.err,
                  HasSubstr("the proxy http://***@127.0.0.1:" + std::to_string(proxy.port())));
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("2024")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("bob")));
  }
}

TEST(ShownCredentials, TheTokenFollowsARedirectOnlyToTheSameOrigin) {
  TempDir dir;
  TestPKI pki(dir.path());
  const ServerCert cert = pki.issue("service", {"127.0.0.1"});
  ScriptedServer plain([](const ReceivedRequest&) { return account(); });
  // Same address as the TLS server but another scheme and port, so comparing host names alone
  // would send the token along.
  const std::string away = "http://127.0.0.1:" + std::to_string(plain.port());
  // The first hop is a relative 307 that stays on this server, the second an absolute 302 to the
  // plain one. The handler captures away by reference, so away must be declared before the server.
  ScriptedServer tls(
      [&](const ReceivedRequest& r) {
        if (r.target == "/api/cli/whoami") {
          return Reply::http(307, "Moved", "", {{"Location", "/api/cli/whoami/here"}});
        }
        if (r.target == "/api/cli/whoami/here") {
          return Reply::http(302, "Found", "", {{"Location", away + "/api/cli/whoami"}});
        }
        return account();
      },
      {cert});
  Env env = {{"SSL_CERT_FILE", pki.caFile()}};
  TempDir home;
  auto opts = qzOptions(home,
                        {"whoami", "--token", "tok-secret", "--server",
                         "https://127.0.0.1:" + std::to_string(tls.port())},
                        env, false);
  // Has to happen between building the options and the run, which is why this test doesn't use
  // runQz.
  trustInWindowsStore(opts.env, pki.caFile());
  auto r = run(opts, 30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto kept = tls.requests();
  // Exactly two requests: the original and the one after the relative redirect. The assertion also
  // guards the indexing below.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].headers["authorization"], "Bearer tok-secret");  // same origin
  auto sent = plain.requests();
  ASSERT_EQ(sent.size(), 1u);
  // count() tells a header that is absent from one sent empty; indexing would give an empty string
  // for both.
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);  // plain HTTP, another port
}

TEST(ShownServiceText, EscapedOnATerminalAndUnchangedIntoAPipe) {
  const std::string esc = "\x1b[2J", osc = "\x1b]0;pwned\x07";
  ScriptedServer srv([&](const ReceivedRequest& r) {
    if (r.target == "/api/cli/whoami") {
      // Once decoded, U+009B is the UTF-8 bytes C2 9B and U+202E is E2 80 AE, the bytes the raw
      // column expects from a pipe.
      return account(R"(ann\u001b[2J@example.com)", R"(fr\u009bee\u202e)");
    }
    if (r.target == "/api/endpoints") {
      return Reply::json(404, R"({"error":"gone\u001b]0;pwned\u0007\nerror: forged"})");
    }
    if (r.target == "/api/cli/device") {
      return Reply::json(200, R"({"device_code":"d","user_code":"AB\u001b[2JCD",)"
                              R"("verify_url":"http://x/\u001b[2J","interval":0,"expires_in":0})");
    }
    return Reply::http(503, "Busy" + esc, "");
  });
  TestProxy proxy;
  proxy.refuseWith(502, "Bad" + esc + "Gateway");
  const std::string server = srv.url();
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string raw, escaped;
  };
  const Case cases[] = {
      {{"endpoints"},
       {},
       "gone" + osc + "\nerror: forged",
       "gone\\x1b]0;pwned\\x07\\x0aerror: forged"},
      {{"whoami"},
       {},
       "ann" + esc +
           "@example.com (fr\xC2\x9B"
           "ee\xE2\x80\xAE plan)",
       "ann\\x1b[2J@example.com (fr\\x9bee\\u202e plan)"},
      {{"request", "5"}, {}, "503 Busy" + esc, "503 Busy\\x1b[2J"},
      {{"login", "--no-browser"}, {}, "AB" + esc + "CD", "AB\\x1b[2JCD"},
      {{"login", "--no-browser"}, {}, "  http://x/" + esc + "\n", "  http://x/\\x1b[2J\n"},
      {{"whoami", "--server", "http://svc.test:1"},
       {{"http_proxy", proxy.url()}},
       "502 Bad" + esc + "Gateway",
       "502 Bad\\x1b[2JGateway"},
  };
  for (size_t i = 0; i < std::size(cases) && !enoughUnderWine(i, 1); ++i) {
    const Case& c = cases[i];
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(c.args[0] + (terminal ? " on a terminal" : " into pipes"));
      std::vector<std::string> args = c.args;
      // A row with its own server must put --server right after the command, where this looks for
      // it. The size test comes first because a row like endpoints has a single argument.
      if (args.size() < 2 || args[1] != "--server") {
        args.insert(args.end(), {"--server", server});
      }
      args.insert(args.end(), {"--token", "tok"});
      auto r = runQz(args, c.env, terminal);
      std::string text = everything(r, terminal);
      EXPECT_THAT(text, HasSubstr(terminal ? c.escaped : c.raw));
      if (terminal) {
        EXPECT_THAT(text, Not(HasSubstr(esc)));
      }
    }
  }
}

TEST(ShownServiceText, ARefusedHandshakesReasonIsEscapedOnATerminal) {
  // The HTTP parser refuses C0 controls in a reason phrase; a C1 code and a bidirectional
  // override, in UTF-8, pass as ordinary bytes.
  const std::string reason = "Oops\xC2\x9B\xE2\x80\xAE";
  // The reply is written out as raw HTTP so that the reason phrase goes over the wire byte for
  // byte.
  ScriptedServer srv([&](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  });
  const std::string said = "the WebSocket handshake was answered 500 ";
  EXPECT_THAT(firstReconnect({"--server", srv.url()}, true),
              HasSubstr(said + "Oops\\x9b\\u202e; reconnecting in"));
  if (underWine()) return;  // a run there takes seconds; the pipe's case is the same code
  EXPECT_THAT(firstReconnect({"--server", srv.url()}, false),
              HasSubstr(said + reason + "; reconnecting in"));
}

}  // namespace
}  // namespace qz::testing
