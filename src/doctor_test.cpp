#include "doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json.hpp"

namespace qz::doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Facts proxyFacts(std::string source, std::vector<std::string> schemes, bool windows) {
  Facts f;
  f.host = "duskferry.com";
  f.port = "443";
  f.proxy = "http://proxy.corp:8080";
  f.source = std::move(source);
  f.schemes = std::move(schemes);
  f.windows = windows;
  return f;
}

TEST(DoctorAdvice, NamesTheCauseAndTheNextThingToTry) {
  struct Case {
    const char* name;
    Problem problem;
    Facts facts;
    std::string want;
  };
  const Case cases[] = {
      {"NTLM on Windows, from the system settings", Problem::proxyAuthSession,
       proxyFacts("the system settings", {"NTLM"}, true),
       "the proxy asks for NTLM and no Windows sign-in was available: put user:password in "
       "HTTPS_PROXY, or run from a signed-in session"},
      {"Negotiate on Windows, from a variable", Problem::proxyAuthSession,
       proxyFacts("https_proxy", {"Negotiate", "NTLM"}, true),
       "the proxy asks for Negotiate (Kerberos) and no Windows sign-in was available: put "
       "user:password in https_proxy, or run from a signed-in session"},
      {"NTLM elsewhere", Problem::proxyAuthSession, proxyFacts("HTTPS_PROXY", {"NTLM"}, false),
       "the proxy asks for NTLM, a Windows sign-in: put user:password in HTTPS_PROXY"},
      {"Basic without credentials", Problem::proxyAuthMissing,
       proxyFacts("http_proxy", {"Basic"}, false),
       "the proxy asks for a user and password: put them in http_proxy, as in "
       "http://user:password@proxy.corp:8080"},
      {"credentials refused", Problem::proxyCredentialsRefused,
       proxyFacts("ALL_PROXY", {"Basic"}, false),
       "the proxy refused the user and password in ALL_PROXY: check them (characters such as @ "
       ": / written percent-encoded)"},
      {"local server speaks HTTPS", Problem::localHttps,
       [] {
         Facts f;
         f.port = "3000";
         return f;
       }(),
       "the server on port 3000 speaks HTTPS: run qz listen 3000 --https"},
      {"newer build through a package manager", Problem::newerBuild,
       [] {
         Facts f = Facts::of("f00dfee");
         f.source = "scoop update qz";
         return f;
       }(),
       "a newer build (f00dfee) is published: run scoop update qz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advice(c.problem, c.facts), c.want);
  }
}

TEST(DoctorAdvice, TrustAdviceNamesThePlatformsStore) {
  Facts f;
  f.windows = true;
  EXPECT_THAT(advice(Problem::certificateUntrusted, f), HasSubstr("Windows does not trust"));
  f.windows = false;
  EXPECT_THAT(advice(Problem::certificateUntrusted, f), HasSubstr("SSL_CERT_FILE"));
  f.host = "duskferry.com";
  f.detail = "Corp Inspection Root";
  const std::string inspected = advice(Problem::inspectedRoot, f);
  EXPECT_THAT(inspected, HasSubstr("Corp Inspection Root"));
  EXPECT_THAT(inspected, HasSubstr("breaks WebSockets"));
}

TEST(DoctorRules, ClassifyWhatTheWayAnswered) {
  struct ProxyCase {
    int status;
    std::vector<std::string> schemes;
    bool credentials;
    Problem want;
  };
  const ProxyCase proxies[] = {
      {407, {"NTLM"}, false, Problem::proxyAuthSession},
      {407, {"Negotiate"}, false, Problem::proxyAuthSession},
      {407, {"Basic", "NTLM"}, false, Problem::proxyAuthMissing},
      {407, {}, false, Problem::proxyAuthMissing},
      {407, {"NTLM"}, true, Problem::proxyCredentialsRefused},
      {403, {}, false, Problem::proxyRefused},
      {502, {}, true, Problem::proxyRefused},
  };
  for (const auto& c : proxies) {
    EXPECT_EQ(proxyRefusal(c.status, c.schemes, c.credentials), c.want) << c.status;
  }
  const std::pair<int, Problem> handshakes[] = {{401, Problem::tokenRefused},
                                                {403, Problem::tunnelRefused},
                                                {404, Problem::tunnelNoEndpoint},
                                                {200, Problem::tunnelNotUpgraded},
                                                {502, Problem::tunnelNotUpgraded}};
  for (const auto& [status, want] : handshakes) EXPECT_EQ(handshakeRefusal(status), want) << status;
  const std::pair<const char*, Problem> tls[] = {
      {"certificate verify failed: unable to get local issuer certificate",
       Problem::certificateUntrusted},
      {"certificate verify failed: self-signed certificate in certificate chain",
       Problem::certificateUntrusted},
      {"certificate verify failed: hostname mismatch", Problem::certificateName},
      {"certificate verify failed: certificate has expired", Problem::certificateTime},
      {"wrong version number", Problem::tlsFailed},
  };
  for (const auto& [message, want] : tls) EXPECT_EQ(tlsFailure(message), want) << message;
}

TEST(DoctorRules, HideCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:s3cret@proxy:8080", "http://***@proxy:8080"},
      {"https://alice@h/p?q=a@b", "https://***@h/p?q=a@b"},
      {"https://h/a@b", "https://h/a@b"},
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"u:p@proxy.corp:3128", "***@proxy.corp:3128"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(hideCredentials(url), want) << url;
}

TEST(DoctorRules, HttpDatesAndTheClock) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate(" Thu, 01 Jan 1970 00:00:00 GMT "), 0);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
  struct Case {
    std::optional<int64_t> service;
    Mark mark;
    std::string found;
  };
  const int64_t now = 1'000'000;
  const Case cases[] = {
      {std::nullopt, Mark::ok, "not compared: the service sent no Date"},
      {now - 1, Mark::ok, "in step with the service's"},
      {now - 45, Mark::ok, "45 s ahead of the service's"},
      {now + 90, Mark::warning, "90 s behind the service's"},
      {now - 3600, Mark::warning, "60 min ahead of the service's"},
  };
  for (const auto& c : cases) {
    Step s = clockStep(now, c.service);
    EXPECT_EQ(s.mark, c.mark) << c.found;
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.advice.empty(), c.mark == Mark::ok) << s.advice;
  }
}

TEST(DoctorRules, LocalServer) {
  using K = LocalAnswer::Kind;
  struct Case {
    const char* name;
    std::vector<LocalAnswer> answers;
    Mark mark;
    std::string found;
    std::string advice;  // a part of it
  };
  const Case cases[] = {
      {"IPv4 only",
       {{"::1", K::refused}, {"127.0.0.1", K::http}},
       Mark::ok,
       "::1 nothing, 127.0.0.1 HTTP (--host 127.0.0.1 goes straight there)",
       ""},
      {"both",
       {{"::1", K::http}, {"127.0.0.1", K::http}},
       Mark::ok,
       "::1 HTTP, 127.0.0.1 HTTP",
       ""},
      {"IPv6 only",
       {{"::1", K::http}, {"127.0.0.1", K::refused}},
       Mark::ok,
       "::1 HTTP, 127.0.0.1 nothing (--host ::1 goes straight there)",
       ""},
      {"HTTPS",
       {{"::1", K::refused}, {"127.0.0.1", K::https}},
       Mark::failed,
       "::1 nothing, 127.0.0.1 HTTPS",
       "run qz listen 3000 --https"},
      {"nothing",
       {{"::1", K::refused}, {"127.0.0.1", K::refused}},
       Mark::failed,
       "::1 nothing, 127.0.0.1 nothing",
       "nothing answers on port 3000"},
      {"not HTTP",
       {{"::1", K::refused}, {"127.0.0.1", K::other}},
       Mark::failed,
       "::1 nothing, 127.0.0.1 not HTTP",
       "does not speak HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s = localStep(3000, c.answers, false);
    EXPECT_EQ(s.section, "Local server (port 3000)");
    EXPECT_EQ(s.mark, c.mark);
    EXPECT_EQ(s.found, c.found);
    if (c.advice.empty()) {
      EXPECT_EQ(s.advice, "");
    } else {
      EXPECT_THAT(s.advice, HasSubstr(c.advice));
    }
  }
}

Report sampleReport() {
  Report r;
  r.steps.push_back(
      {"Settings", "token", Mark::ok, "present (DUSKFERRY_TOKEN; never shown)", "", std::nullopt});
  r.steps.push_back({"Proxy", "CONNECT", Mark::failed, "407 \x1b]0;owned\x07", "sign in", 12ms});
  r.steps.push_back(skipped("TLS", "handshake", "CONNECT"));
  r.steps.push_back({"Service", "clock", Mark::warning, "90 s behind", "set the time", 0ms});
  return r;
}

TEST(DoctorRender, TextHasOneLinePerStepAndEscapesNetworkTextOnATerminal) {
  const Report r = sampleReport();
  EXPECT_FALSE(r.listenWouldWork());
  EXPECT_EQ(renderText(r, true),
            "Settings\n"
            "  \u2713 token         present (DUSKFERRY_TOKEN; never shown)\n"
            "\n"
            "Proxy\n"
            "  \u2717 CONNECT       407 \\x1b]0;owned\\x07  12 ms\n"
            "      \u2192 sign in\n"
            "\n"
            "TLS\n"
            "  - handshake     skipped: CONNECT failed\n"
            "\n"
            "Service\n"
            "  ! clock         90 s behind  <1 ms\n"
            "      \u2192 set the time\n");
  EXPECT_THAT(renderText(r, false), HasSubstr("407 \x1b]0;owned\x07  12 ms\n"));

  Report healthy;
  healthy.steps.push_back(r.steps[0]);
  healthy.steps.push_back(r.steps[3]);  // a warning does not stop listen
  EXPECT_TRUE(healthy.listenWouldWork());
  EXPECT_THAT(renderText(healthy, false), HasSubstr("\n\n\u2713 qz listen would work\n"));
}

TEST(DoctorRender, JsonHoldsEveryStep) {
  auto v = json::parse(renderJSON(sampleReport()));
  ASSERT_TRUE(v) << v.error().msg;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("listen_would_work"), false);
  const auto& steps = o.at("steps").as_array();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].at("section"), "Proxy");
  EXPECT_EQ(steps[1].at("step"), "CONNECT");
  EXPECT_EQ(steps[1].at("result"), "failed");
  EXPECT_EQ(steps[1].at("found"), "407 \x1b]0;owned\x07");
  EXPECT_EQ(steps[1].at("advice"), "sign in");
  EXPECT_EQ(steps[1].at("ms"), 12);
  EXPECT_EQ(steps[2].at("result"), "skipped");
  EXPECT_EQ(steps[3].at("result"), "warning");
  EXPECT_FALSE(steps[0].as_object().contains("ms"));
  EXPECT_FALSE(steps[0].as_object().contains("advice"));
}

}  // namespace
}  // namespace qz::doctor
