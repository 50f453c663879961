#include "proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qz::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NoProxy, CurlsMatchingRules) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {" * ", "anything.example", false},  // the wildcard only as the whole list
      {"*,example.com", "anything.example", false},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"example.com.", "www.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.org", false},
      {"ample.com", "www.example.com", false},
      {"a.test,  b.test\tc.test", "c.test", true},
      {"a.test,,b.test", "b.test", true},
      {"localhost,*", "example.com", false},       // "*" counts only alone
      {"example.com:8080", "example.com", false},  // no ports in curl's list
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.0.0/16", "192.168.7.1", true},
      {"localhost", "127.0.0.1", false},  // a name never matches an address
      {"127.0.0.1", "localhost", false},
      {"::1", "[::1]", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "[::1]", true},
      {"fd00::/8", "[fd12:3456::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"::ffff:10.0.0.1", "[::ffff:a00:1]", true},
      {"", "example.com", false},
      // A prefix longer than the address matches nothing.
      {"10.0.0.0/32", "10.0.0.0", true},
      {"10.0.0.0/33", "10.0.0.0", false},
      {"10.0.0.0/4294967304", "10.0.0.0", false},
      {"::1/128", "[::1]", true},
      {"::1/129", "[::1]", false},
      // The host's IPv4 address in any form a URL may write it.
      {"127.0.0.1", "127.1", true},
      {"127.0.0.1", "2130706433", true},
      {"127.0.0.1", "0x7f.0.0.1", true},
      {"127.0.0.1", "0X7F.0.0.0x1", true},
      {"127.0.0.1", "0177.0.0.01", true},
      {"127.0.1.0", "127.256", true},
      {"10.0.0.0/8", "10.65535", true},
      {"255.255.255.255", "0xffffffff", true},
      {"127.0.0.1", "127.0.0.08", false},  // not octal: a name
      {"127.0.0.1", "0x.0.0.1", false},
      {"0.0.0.0", "4294967296", false},
      {"127.0.0.1", "127.0.0.256", false},
      {"127.0.0.1", "127.0.0.1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.direct) << c.list << " / " << c.host;
  }
}

TEST(ParseProxy, DefaultsCredentialsAndErrors) {
  auto p = parse("proxy.corp");
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(p->url(), "http://proxy.corp:1080");  // curl's default port
  EXPECT_EQ(parse("https://proxy.corp")->port, "443");
  EXPECT_EQ(parse("proxy.corp", "80")->url(), "http://proxy.corp:80");
  EXPECT_EQ(parse("HTTP://[::1]:3128/")->url(), "http://[::1]:3128");

  auto auth = parse("http://al%40ice:p%3Ass@Proxy.Corp:8080");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->user, "al@ice");
  EXPECT_EQ(auth->password, "p:ss");
  EXPECT_EQ(auth->host, "proxy.corp");
  EXPECT_EQ(auth->url(), "http://al%40ice:p%3Ass@proxy.corp:8080");
  EXPECT_EQ(auth->shown(), "http://***@proxy.corp:8080");
  EXPECT_EQ(auth->address(), "http://proxy.corp:8080");

  // The user information ends at the last "@", whatever "/", "?" or "#" the password holds.
  for (const char* setting : {"http://bob:2024/Winter@proxy:3128", "bob:2024/Winter@proxy:3128",
                              "http://bob:a?b#c@proxy:3128/"}) {
    auto slash = parse(setting);
    ASSERT_TRUE(slash) << setting << ": " << slash.error().msg;
    EXPECT_EQ(slash->host, "proxy") << setting;
    EXPECT_EQ(slash->port, "3128") << setting;
    EXPECT_EQ(slash->user, "bob") << setting;
    EXPECT_EQ(slash->shown(), "http://***@proxy:3128") << setting;
  }
  EXPECT_EQ(parse("http://bob:2024/Winter@proxy:3128")->password, "2024/Winter");
  EXPECT_EQ(basicCredentials(*auth), "YWxAaWNlOnA6c3M=");  // base64 of "al@ice:p:ss"

  for (const char* bad :
       {"http://", "http://alice:secret@:8080", "http://alice:secret@h:99999",
        "alice:secret@h:port", "http://alice:secret@::1:80", "http://alice:secret@[[fd0]",
        "http://alice:secret@[::1]]:80", "http://alice:secret@a[b:80", "http://secret@h:99999",
        "secret/x@h:port"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().msg, Not(HasSubstr("secret"))) << bad;
    EXPECT_THAT(r.error().msg, Not(HasSubstr("alice"))) << bad;
  }
}

TEST(ProxyForURL, VariablesAsCurlReadsThem) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;  // the proxy's URL, or "" for direct
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "h:1"}}, "https://api.test/x", "http://h:1"},
      {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:1"}},
       "https://api.test",
       "http://lower:1"},
      {{{"https_proxy", " "}, {"HTTPS_PROXY", "upper:1"}}, "https://api.test", "http://upper:1"},
      {{{"HTTPS_PROXY", "h:1"}}, "wss://api.test/api/cli/connect?", "http://h:1"},
      {{{"HTTPS_PROXY", "h:1"}}, "http://api.test", ""},
      {{{"http_proxy", "h:2"}}, "ws://api.test:8080/", "http://h:2"},
      {{{"HTTP_PROXY", "h:2"}}, "http://api.test", ""},  // set by CGI from a request header
      {{{"ALL_PROXY", "socks5://s:3"}}, "https://api.test", "socks5://s:3"},
      {{{"all_proxy", "a:3"}, {"http_proxy", "h:2"}}, "http://api.test", "http://h:2"},
      {{{"HTTPS_PROXY", "h:1"}, {"NO_PROXY", "api.test"}}, "https://api.test", ""},
      {{{"HTTPS_PROXY", "h:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "api.test"}},
       "https://api.test",
       "http://h:1"},
      {{{"HTTPS_PROXY", "h:1"}, {"NO_PROXY", "::1"}}, "https://[::1]:8443/", ""},
      {{{"HTTPS_PROXY", "h:1"}, {"NO_PROXY", "*"}}, "https://api.test", ""},
      {{{"HTTPS_PROXY", "h:1"}, {"NO_PROXY", " * "}}, "https://api.test", "http://h:1"},
      {{}, "https://api.test", ""},
  };
  for (const auto& c : cases) {
    Lookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto r = forURL(c.url, env, false);
    ASSERT_TRUE(r) << c.url << ": " << r.error().msg;
    EXPECT_EQ(*r ? (*r)->url() : "", c.want) << c.url;
  }

  Lookup bad = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HTTPS_PROXY") return "http://alice:secret@";
    return std::nullopt;
  };
  auto r = forURL("https://api.test", bad, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, HasSubstr("HTTPS_PROXY: not a proxy URL"));
  EXPECT_THAT(r.error().msg, Not(HasSubstr("secret")));
}

TEST(SystemProxy, ListPerSchemeAndBypass) {
  EXPECT_EQ(systemProxyFor("proxy:8080", "https"), "proxy:8080");
  EXPECT_EQ(systemProxyFor("http=h1:80;https=h2:443", "https"), "h2:443");
  EXPECT_EQ(systemProxyFor("http=h1:80; https=h2:443", "http"), "h1:80");
  EXPECT_EQ(systemProxyFor("ftp=f:21", "https"), "");
  EXPECT_EQ(systemProxyFor("", "https"), "");

  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"", "api.example.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"API.example.com", "api.example.com", "443", true},
      {"10.*", "10.1.2.3", "443", true},
      {"<local>", "intranet", "443", true},
      {"<local>", "api.example.com", "443", false},
      {"*.example.com:8443", "api.example.com", "443", false},
      {"*.example.com:8443", "api.example.com", "8443", true},
      {"https://*.example.com", "api.example.com", "443", true},
      {"a.test; b.test", "b.test", "443", true},
      {"", "localhost", "443", true},
      {"", "127.0.0.1", "443", true},
      {"", "::1", "443", true},
      {"<-loopback>", "127.0.0.1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemBypassed(c.list, c.host, c.port), c.direct)
        << c.list << " / " << c.host << ":" << c.port;
  }
}

TEST(ProxyMessages, NameTheProxyMaskedAndWhatItAskedFor) {
  EXPECT_THAT(challengeSchemes({R"(Basic realm="corp, inc", charset="UTF-8")", "NTLM",
                                "Negotiate, Basic realm=x"}),
              ::testing::ElementsAre("Basic", "NTLM", "Negotiate"));
  EXPECT_THAT(challengeSchemes({}), ::testing::IsEmpty());

  auto with = *parse("http://alice:secret@proxy.corp:3128");
  auto without = *parse("http://proxy.corp:3128");
  EXPECT_EQ(authRequired(with, {"Basic"}),
            "the proxy http://***@proxy.corp:3128 refused the user and password in its "
            "URL (it asks for Basic)");
  EXPECT_EQ(authRequired(without, {"Negotiate", "NTLM"}),
            "the proxy http://proxy.corp:3128 requires authentication (it asks for Negotiate, "
            "NTLM): put the user and password in its URL, as in "
            "http://user:password@proxy.corp:3128");
  EXPECT_EQ(refused(with, "api.test:443", "403 Forbidden\x1b[2J"),
            "the proxy http://***@proxy.corp:3128 refused to connect to api.test:443: "
            "403 Forbidden\\x1b[2J");
  EXPECT_EQ(connectTarget("wss://[::1]/x"), "[::1]:443");
  EXPECT_EQ(connectTarget("http://u:p@API.test:8080/x"), "api.test:8080");
}

TEST(RedactPassword, MasksTheUserInformationOfEveryURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:secret@host", "http://***@host"},
      {"http://alice@host:8080/x", "http://***@host:8080/x"},  // a user alone may be a key
      {"https://:secret@host/", "https://***@host/"},
      {"http://bob:2024/Winter@proxy:3128", "http://***@proxy:3128"},
      {"http://bob:a?b#c@proxy:3128/p", "http://***@proxy:3128/p"},
      {"http://a@b:p@ss@host/x", "http://***@host/x"},
      {"http://bob:pass word@proxy:3128", "http://***@proxy:3128"},
      {"http://u:p@[::1]:8080/api", "http://***@[::1]:8080/api"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api"},
      {"https://api.test/api/cli/whoami", "https://api.test/api/cli/whoami"},
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"", ""},
      // Control characters in a setting are shown escaped.
      {"http://u:p\x1b[2J@host\x1b]0;x\x07", "http://***@host\\x1b]0;x\\x07"},
      // libcurl's texts and ours: every URL in them, each up to a quote, a line break or the
      // next URL.
      {"Unsupported proxy scheme for 'socks9://bob:PW@proxy:1080'",
       "Unsupported proxy scheme for 'socks9://***@proxy:1080'"},
      {"can't reach http://alice:secret@h: Get \"http://alice:secret@h/api\": refused",
       "can't reach http://***@h: Get \"http://***@h/api\": refused"},
      {"from http://a:b@one to https://c:d@two/x", "from http://***@one to https://***@two/x"},
      {"http://host/x\nuser@example", "http://host/x\\x0auser@example"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(redactPassword(text), want) << text;
}

}  // namespace
}  // namespace qz::proxy
