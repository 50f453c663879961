#include "handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::tunnel {
namespace {

struct Outcome {
  bool ok;
  ErrorKind kind = ErrorKind::plain;
  std::string msg{};
};

Outcome outcomeOf(const Status& st) {
  if (st) return {true};
  return {false, st.error().kind, st.error().msg};
}

void expectOutcome(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(got.ok, want.ok) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.msg, want.msg) << what;
}

TEST(Handshake, ARefusalBecomesTheErrorOfItsStatus) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    Outcome want;
  };
  const std::string signIn = "not signed in, or the token was revoked. Run: qz login";
  const std::vector<Case> cases = {
      {401, "Unauthorized", "", {false, ErrorKind::auth, signIn}},
      {401,
       "",
       R"({"error":"ask for an invite","not_invited":true})",
       {false, ErrorKind::auth, "ask for an invite"}},
      {403,
       "Forbidden",
       R"({"error":"endpoint is paused"})",
       {false, ErrorKind::refused, "endpoint is paused"}},
      {403,
       "Forbidden",
       "<html>no</html>",
       {false, ErrorKind::refused, "the server refused to forward this endpoint"}},
      {403, "", "{\"error\":\"bad\\u001b[2J\"}", {false, ErrorKind::refused, "bad\\x1b[2J"}},
      {404,
       "Not Found",
       "",
       {false, ErrorKind::auth, "no endpoint named \"hook\". See: qz endpoints"}},
      {502,
       "Bad Gateway",
       "",
       {false, ErrorKind::plain,
        "can't connect to http://***@service.test: the WebSocket handshake was answered 502 Bad "
        "Gateway"}},
      {200,
       "",
       "",  // no reason given: the status's own
       {false, ErrorKind::plain,
        "can't connect to http://***@service.test: the WebSocket handshake was answered 200 OK"}},
  };
  for (const Case& c : cases) {
    HandshakeResponse res;
    res.result(c.status);
    res.reason(c.reason);
    res.body() = c.body;
    Status st = std::unexpected(refusal("http://user:secret@service.test", "hook", res));
    expectOutcome(outcomeOf(st), c.want, std::to_string(c.status) + " " + c.body);
  }
}

TEST(Handshake, HowASessionEndedDecidesWhatTheRunDoes) {
  struct Case {
    std::string what;
    bool interrupted;
    CloseFrame peerClose;
    Outcome want;
  };
  const CloseFrame none{false, 0, {}};
  const Outcome lost{false, ErrorKind::plain, "connection lost"};
  const std::vector<Case> cases = {
      {"interrupted", true, none, {true}},
      {"interrupted after a policy close", true, {true, closeCode::policy, "revoked"}, {true}},
      {"connection dropped", false, none, lost},
      {"closed without a code", false, {true, 0, {}}, lost},
      {"closed normally", false, {true, closeCode::normal, "bye"}, lost},
      {"closed for policy",
       false,
       {true, closeCode::policy, "token revoked."},
       {false, ErrorKind::auth, "disconnected by the server: token revoked. Run: qz login"}},
      {"closed for policy, reason not terminal-safe",
       false,
       {true, closeCode::policy, "\x1b[31mred"},
       {false, ErrorKind::auth, "disconnected by the server: \\x1b[31mred Run: qz login"}},
  };
  for (const Case& c : cases) {
    expectOutcome(outcomeOf(sessionEnded(c.interrupted, c.peerClose)), c.want, c.what);
  }
}

}  // namespace
}  // namespace qz::tunnel
