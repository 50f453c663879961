/*
 * Compares whole output strings, mostly from tables of input and expected result, so a change in a
 * single escape or separator shows. The loops use EXPECT_EQ, which carries on after a mismatch,
 * and print the input, so one run names all the rows that differ. The address parser's result is
 * first flattened to a line of text, which lets good addresses and errors share a table. The tests
 * share no state and can run in any order.
 */
#include "url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

TEST(EscapePath, Table) {
  // The last row passes its length, 5, because a string made from the bare literal would stop at
  // the zero byte. Encoding goes by byte, not by character: the two bytes C3 A9 give two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/orders", "/orders"},
      {"/a b", "/a%20b"},
      {"/what?", "/what%3F"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/keep-._~$&+,/:;=@AZaz09", "/keep-._~$&+,/:;=@AZaz09"},
      {"/#%!'()*[]\"<>\\^`{|}", "/%23%25%21%27%28%29%2A%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\0\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePath(in), want) << in;
}

TEST(EscapeQueryComponent, Table) {
  // A literal "+" has to become %2B, since a bare one stands for a space here.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"Az09-._~", "Az09-._~"},
      {"a+b&c=d/e?f#", "a%2Bb%26c%3Dd%2Fe%3Ff%23"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQueryComponent(in), want) << in;
}

TEST(EncodeQuery, KeysInByteOrderBothSidesEscaped) {
  EXPECT_EQ(encodeQuery({}), "");
  // The pairs are written out of order on purpose: the map sorts them before they are joined. An
  // empty value, as in the next check, still keeps its "=".
  EXPECT_EQ(encodeQuery({{"q", "a b"}, {"limit", "20"}, {"failed", "1"}}),
            "failed=1&limit=20&q=a+b");
  EXPECT_EQ(encodeQuery({{"b&k", "v=1"}, {"A", ""}}), "A=&b%26k=v%3D1");
}

TEST(RemoveDotSegments, NeverClimbsAboveTheRoot) {
  // In "/x/a%2Fb/.." the segments are "/x", "/a", "%2Fb" and "/..": the last removes only "%2Fb",
  // and the path then ends in "/", giving "/x/a/". Three dots are an ordinary name and stay.
  const std::pair<std::string, std::string> cases[] = {
      // Nothing to resolve: as it came, escapes and all.
      {"/", "/"},
      {"/a/b/", "/a/b/"},
      {"//a//b", "//a//b"},
      {"/a%2Fb/c%20d", "/a%2Fb/c%20d"},
      {"/.well-known/x", "/.well-known/x"},
      {"/...", "/..."},
      {"/a..b/..c/%2e%2e%2e", "/a..b/..c/%2e%2e%2e"},
      // Plain dot segments.
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/../b/", "/b/"},
      {"/..", "/"},
      {"/../../secret.txt", "/secret.txt"},
      {"/a/../../../etc/passwd", "/etc/passwd"},
      // Escaped dots, in any case and mixed with plain ones.
      {"/%2e%2e/%2E%2E/secret.txt", "/secret.txt"},
      {"/a/.%2e/b", "/b"},
      {"/a/%2E./b", "/b"},
      {"/a/%2e/b", "/a/b"},
      // Encoded slashes and backslashes separate segments; the rest keeps its separators.
      {"/a%2F..%2F..%2Fsecret", "/secret"},
      {"/a%2f..%2fb", "/b"},
      {"/a\\..\\..\\win.ini", "/win.ini"},
      {"/a%5C..%5Cb%5Cc", "/b%5Cc"},
      {"/x/a%2Fb/..", "/x/a/"},
      // Path parameters do not hide a dot segment.
      {"/a/..;jsessionid=1/admin", "/admin"},
      {"/a/b;v=1/c", "/a/b;v=1/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(removeDotSegments(in), want) << in;
}

TEST(ParseWebSocketURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // tls host port authority target, or the error
  };
  auto shown = [](const Result<WebSocketURL>& u) {
    if (!u) return "error: " + u.error().msg;
    return std::string(u->tls ? "tls " : "plain ") + u->host + " " + u->port + " " + u->authority +
           " " + u->target;
  };
  const std::vector<Case> cases = {
      {"ws://service.test/ws/hook", "plain service.test 80 service.test /ws/hook"},
      {"WSS://service.test", "tls service.test 443 service.test /"},
      {"https://service.test:8443/ws?e=hook#frag",
       "tls service.test 8443 service.test:8443 /ws?e=hook"},
      {"http://service.test?e=hook", "plain service.test 80 service.test /?e=hook"},
      {"ws://user:pw@service.test:81/x", "plain service.test 81 service.test:81 /x"},
      {"ws://[::1]:9000/ws", "plain ::1 9000 [::1]:9000 /ws"},
      {"wss://[::1]/ws", "tls ::1 443 [::1] /ws"},
      {"ws://host:/ws", "plain host 80 host: /ws"},
      {"service.test/ws", "error: malformed address \"service.test/ws\""},
      {"ftp://service.test/", "error: unexpected address scheme \"ftp\""},
      {"ws://[::1/ws", "error: malformed host in \"ws://[::1/ws\""},
      {"ws:///ws", "error: missing host in \"ws:///ws\""},
      {"ws://:80/ws", "error: missing host in \"ws://:80/ws\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parseWebSocketURL(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace qz
