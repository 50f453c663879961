/*
 * Feeds literal answers to the reader and checks the kind, message and reply data of each. The
 * table test drops every head by its length before reading on, as a connection would, and a last
 * check shows that bytes behind an accepted head are not consumed.
 */
#include "proxy_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qz::proxy {
namespace {

using Kind = ConnectAnswer::Kind;

// The answers a proxy sends, read one after another as the tunnel reads them.
TEST(ConnectAnswer, InterimHeadsAreSkippedAndTheFinalOneJudged) {
  struct Case {
    std::string received;
    std::vector<Kind> kinds;  // each answer read in turn from the front
    std::string error;        // of a refusal, in part
    // Stays at status 0 without schemes where the refused bytes were no readable HTTP head.
    ConnectReply reply{};     // of a refusal: the status and schemes, as data
  };
  // The last case holds 20 bytes before its 8192 letters, 8212 in all with no line end: past the
  // limit it must be refused, since incomplete would ask for more without bound.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", {Kind::established}, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", {Kind::established}, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       {Kind::interim, Kind::established},
       ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       {Kind::interim, Kind::interim, Kind::established},
       ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", {Kind::interim, Kind::incomplete}, ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
       {Kind::refused},
       "to t:1: 101 Switching",
       {101, {}}},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n",
       {Kind::interim, Kind::refused},
       "refused to connect to t:1: 403 Forbidden",
       {403, {}}},
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Proxy-Authenticate: NTLM\r\n\r\n",
       {Kind::refused},
       "requires authentication (it asks for Basic, NTLM)",
       {407, {"Basic", "NTLM"}}},
      {"", {Kind::incomplete}, ""},
      {"HTTP/1.1 200 Connection", {Kind::incomplete}, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", {Kind::refused}, "the proxy http://p:8080: "},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(connectAnswerHeadLimit, 'a'),
       {Kind::refused},
       "the proxy http://p:8080: "},
  };
  Proxy via;
  via.scheme = "http";
  via.host = "p";
  via.port = "8080";
  for (const auto& c : cases) {
    std::string_view rest = c.received;
    for (Kind want : c.kinds) {
      auto got = readConnectAnswer(rest, via, "t:1");
      // Stops the test on a mismatch, because the following reads depend on this answer's length.
      ASSERT_EQ(got.kind, want) << c.received;
      if (want == Kind::refused) {
        EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
        EXPECT_EQ(got.reply.status, c.reply.status) << c.received;
        EXPECT_EQ(got.reply.schemes, c.reply.schemes) << c.received;
      }
      // Incomplete and refused answers have length 0 and remove nothing, so they come last in
      // kinds.
      rest.remove_prefix(got.length);
    }
  }
  // What follows the final head stays for the tunnel.
  std::string_view withData = "HTTP/1.1 200 OK\r\n\r\nearly";
  auto got = readConnectAnswer(withData, via, "t:1");
  ASSERT_EQ(got.kind, Kind::established);
  // The head takes 19 bytes, 15 for the status line and 4 for the line ends, so "early" starts at
  // offset 19.
  EXPECT_EQ(withData.substr(got.length), "early");
}

}  // namespace
}  // namespace qz::proxy
