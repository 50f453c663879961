/*
 * Checks the plain functions and the Liveness rule, mostly with tables of inputs and expected
 * results run through one loop, where the streamed text tells which row failed. The Liveness tests
 * move a pair of clocks by hand and pass the times in, so nothing waits. Expected console lines
 * are built with the same colour functions as the real ones, so they compare layout and choice of
 * colour and not particular escape codes.
 */
#include "listener.hpp"

#include <gtest/gtest.h>

#include "color.hpp"

namespace qz {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(NormalizePath, Table) {
  // Inner double slashes survive while repeated ones at the end all go, and trimming comes before
  // the leading slash is added.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"  webhooks/stripe/ ", "/webhooks/stripe"},
      {" /webhooks/stripe/ ", "/webhooks/stripe"},
      {"/a//", "/a"},
      {"a//b", "/a//b"},
      {"\xC2\xA0/x\xE3\x80\x80", "/x"},  // no-break space and ideographic space
      {"\t\n/hook\r\n", "/hook"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePath(in), want) << in;
}

TEST(Listener, WsURL) {
  struct Case {
    std::string server, endpoint, want;
  };
  // The endpoint is escaped as a query value, so a space becomes "+" and "/" and "&" cannot end
  // the parameter early. The last three rows show that a scheme other than lower-case http or
  // https is left alone.
  const Case cases[] = {
      {"http://localhost:8080", "", "ws://localhost:8080/api/cli/connect?"},
      {"http://localhost:8080", "my hook", "ws://localhost:8080/api/cli/connect?endpoint=my+hook"},
      {"https://example.test", "a/b&c", "wss://example.test/api/cli/connect?endpoint=a%2Fb%26c"},
      {"wss://example.test", "", "wss://example.test/api/cli/connect?"},
      {"ftp://example.test", "", "ftp://example.test/api/cli/connect?"},
      {"HTTP://example.test", "", "HTTP://example.test/api/cli/connect?"},
  };
  for (const auto& c : cases) {
    Listener l;
    l.c.server = c.server;
    l.endpoint = c.endpoint;
    EXPECT_EQ(l.wsURL(), c.want) << c.server << " " << c.endpoint;
  }
}

TEST(Listener, OriginBracketsIPv6) {
  // One Listener is changed step by step, so each expectation also depends on the assignments
  // above it: port 3000 still holds for "::1", and port 65535 for the https case.
  Listener l;
  l.port = 3000;
  EXPECT_EQ(l.origin(), "http://localhost:3000");
  l.host = "::1";
  EXPECT_EQ(l.origin(), "http://[::1]:3000");
  l.host = "127.0.0.1";
  l.port = 65535;
  EXPECT_EQ(l.origin(), "http://127.0.0.1:65535");
  l.https = true;
  EXPECT_EQ(l.origin(), "https://127.0.0.1:65535");
}

TEST(ForwardHost, NamesAndAddressesStandAsGivenAndIPv6LosesItsBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"my-app.test", "my-app.test"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[fe80::1]", "fe80::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  for (const auto& [given, want] : cases) {
    auto host = forwardHost(given);
    // ASSERT ends the test here, because the next line reads the value and a refused host has
    // none.
    ASSERT_TRUE(host) << given << ": " << host.error().msg;
    EXPECT_EQ(*host, want);
  }
  // These leave forwardHost by different ways. "[::1]:3000" and "[[::1]]" still hold a bracket
  // when the address characters are checked, so they never reach the parser and fail on their
  // colon. "[]", the backslash and the control character get as far as isHostText.
  for (std::string refused :
       {"[]", "[::1", "[::1]:3000", "::1]", "[[::1]]", "host:", "a\\b", "a\x01b"}) {
    EXPECT_FALSE(forwardHost(refused)) << refused;
  }
}

TEST(Listener, Target) {
  struct Case {
    std::string forward, path, rawPath, query, want;
  };
  // An empty rawPath means the target is escaped from path. A given one wins, so "/a%2Fb" keeps
  // its encoded slash although path reads "/a/b". The rows with ".." show that neither plain nor
  // encoded dots climb above the forward path, and that dots in the query are left as they are.
  const Case cases[] = {
      {"/webhooks/stripe", "/", "", "", "http://localhost:3000/webhooks/stripe"},
      {"/webhooks/stripe", "/evt", "", "", "http://localhost:3000/webhooks/stripe/evt"},
      {"", "/", "", "", "http://localhost:3000/"},
      {"", "", "", "", "http://localhost:3000/"},
      {"", "/p", "", "a=1&b=2", "http://localhost:3000/p?a=1&b=2"},
      {"", "/p", "", "q=a b|<\"x\">", "http://localhost:3000/p?q=a b|<\"x\">"},
      {"", "/a/b", "/a%2Fb", "", "http://localhost:3000/a%2Fb"},
      {"/my hook", "/x y", "", "", "http://localhost:3000/my%20hook/x%20y"},
      {"/f", "/", "", "z=1", "http://localhost:3000/f?z=1"},
      {"/webhooks/stripe", "/../../secret.txt", "/%2e%2e/%2E%2E/secret.txt", "",
       "http://localhost:3000/webhooks/stripe/secret.txt"},
      {"/webhooks/stripe", "/..", "", "", "http://localhost:3000/webhooks/stripe"},
      {"", "/a/../../b", "", "x=../y", "http://localhost:3000/b?x=../y"},
  };
  Listener l;
  l.port = 3000;
  for (const auto& c : cases) {
    proto::Message m;
    m.Path = c.path;
    m.RawPath = c.rawPath;
    m.Query = c.query;
    EXPECT_EQ(l.target(c.forward, m), c.want) << c.forward << " " << c.path;
  }
}

TEST(HopHeaders, CanonicalMembership) {
  for (auto name : {"Connection", "keep-alive", "PROXY-CONNECTION", "transfer-encoding", "TE", "te",
                    "Te", "trailer", "Upgrade", "content-length", "HOST"}) {
    EXPECT_TRUE(isHopHeader(name)) << name;
  }
  // "X-Host" and "Hosts" show that whole names are compared, not parts of them.
  for (auto name : {"Accept-Encoding", "X-Host", "Authorization", "Hosts", "Content-Type"}) {
    EXPECT_FALSE(isHopHeader(name)) << name;
  }
  // Fixes the size of the set, so a name added there fails here until this test is updated as
  // well.
  EXPECT_EQ(hopHeaders.size(), 9u);
}

TEST(Jitter, StaysInRange) {
  EXPECT_EQ(jitter(nanoseconds(0)), milliseconds(100));
  EXPECT_EQ(jitter(nanoseconds(-5)), milliseconds(100));
  // Each draw below 50 ms lies under the floor, so the result is exact in spite of the randomness.
  EXPECT_EQ(jitter(milliseconds(50)), milliseconds(100));
  bool sawAboveFloor = false;
  for (int i = 0; i < 1000; ++i) {
    nanoseconds w = jitter(std::chrono::seconds(1));
    EXPECT_GE(w, milliseconds(100));
    EXPECT_LT(w, std::chrono::seconds(1));
    // About half of the draws from a one-second delay exceed 500 ms, so a thousand without a
    // single one would mean that the draw is not spread over the range.
    sawAboveFloor |= w > milliseconds(500);
  }
  EXPECT_TRUE(sawAboveFloor);
}

// A session's clocks, moved by hand: the monotonic one, and the wall clock beside it.
struct Clocks {
  // The two starting points are arbitrary and far apart: Liveness may only look at how their gap
  // changes, not at its size.
  Liveness::Steady::time_point steady{std::chrono::hours(1)};
  Liveness::Wall::time_point wall{std::chrono::hours(24 * 365 * 50)};
  // Time that passes while the machine is awake moves both clocks equally and leaves the gap as it
  // was. A sleep is played by moving wall alone.
  void pass(Liveness::Steady::duration d) {
    steady += d;
    wall += std::chrono::duration_cast<Liveness::Wall::duration>(d);
  }
};

TEST(Liveness, PingsAfterSilenceAndGivesUpWhenNothingAnswers) {
  using Action = Liveness::Action;
  // The event of a step takes place at its time, just before the check; quiet does nothing.
  enum Event { quiet, heard, sleep, wallBack, wallAhead10s };
  struct Step {
    int atMS;  // since the session began, on the monotonic clock
    Event event;
    Action want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // With an interval of 15 s and a wait of 10 s, silence brings a ping at 15'000 and the end at
  // 25'000. An answer at 15'500 starts a new quiet interval, so the next ping is due at 30'500.
  // After a sleep the ping goes out at 5'000, long before the interval is over, and its wait ends
  // at 15'000.
  const Case cases[] = {
      {"silence",
       {{14'999, quiet, Action::none},
        {15'000, quiet, Action::ping},
        {24'999, quiet, Action::none},
        {25'000, quiet, Action::dead}}},
      {"a pong or anything answers the ping",
       {{15'000, quiet, Action::ping},
        {15'500, heard, Action::none},
        {25'000, quiet, Action::none},
        {30'499, quiet, Action::none},
        {30'500, quiet, Action::ping}}},
      {"something heard before the ping does not answer it",
       {{14'000, heard, Action::none},
        {29'000, quiet, Action::ping},
        {39'000, quiet, Action::dead}}},
      {"traffic keeps the session without pings",
       {{10'000, heard, Action::none},
        {20'000, heard, Action::none},
        {30'000, heard, Action::none},
        {44'999, quiet, Action::none}}},
      {"waking from a sleep checks at once",
       {{5'000, sleep, Action::ping}, {6'000, quiet, Action::none}, {15'000, quiet, Action::dead}}},
      {"waking, then the service answers",
       {{5'000, sleep, Action::ping},
        {5'100, heard, Action::none},
        {19'999, quiet, Action::none},
        {20'100, quiet, Action::ping}}},
      {"a wall clock moved less than the interval, or back, is no sleep",
       {{5'000, wallAhead10s, Action::none},
        {6'000, wallBack, Action::none},
        {7'000, wallAhead10s, Action::none},
        {15'000, quiet, Action::ping}}},
  };
  for (const Case& c : cases) {
    Clocks t;
    const auto start = t.steady;
    // Every case gets new clocks and a new Liveness, so no ping or clock gap carries over from the
    // case before.
    Liveness live(milliseconds(15'000), milliseconds(10'000), t.steady, t.wall);
    for (const Step& s : c.steps) {
      // atMS counts from the start, so only the part not yet passed is added. The steps of a case
      // must therefore be in rising order.
      t.pass(start + milliseconds(s.atMS) - t.steady);
      if (s.event == heard) live.heard(t.steady);
      if (s.event == sleep) t.wall += std::chrono::hours(2);
      // The check stores the lowered gap. The 10 s added in the following step are measured from
      // there and stay under the interval, so the way back up does not look like a sleep.
      if (s.event == wallBack) t.wall -= std::chrono::minutes(30);
      if (s.event == wallAhead10s) t.wall += std::chrono::seconds(10);
      EXPECT_EQ(live.check(t.steady, t.wall), s.want) << c.what << " at " << s.atMS << " ms";
    }
  }
}

TEST(Liveness, NextCheckFallsWhenSomethingIsDueAndAtLeastEverySecond) {
  Clocks t;
  const auto start = t.steady;
  // Both times are well under a second, so the due times show through and checkEvery does not cut
  // them short.
  Liveness live(milliseconds(300), milliseconds(200), t.steady, t.wall);
  EXPECT_EQ(live.nextCheck(t.steady), start + milliseconds(300));
  t.pass(milliseconds(300));
  // ASSERT, because the expectations that follow only make sense while a ping is waiting.
  ASSERT_EQ(live.check(t.steady, t.wall), Liveness::Action::ping);
  EXPECT_EQ(live.nextCheck(t.steady), start + milliseconds(500));  // the end of the wait
  t.pass(milliseconds(50));
  live.heard(t.steady);
  // Heard at 350 ms, so the next ping is due 300 ms later. No check has run in between, which
  // shows that nextCheck ignores an answered ping by itself.
  EXPECT_EQ(live.nextCheck(t.steady), start + milliseconds(650));  // a quiet interval on
  // Long intervals still wake every second, to see a sleep soon; never in the past.
  Liveness slow(milliseconds(15'000), milliseconds(10'000), t.steady, t.wall);
  EXPECT_EQ(slow.nextCheck(t.steady), t.steady + Liveness::checkEvery);
  // The ping fell due at 15 s, five seconds before the time passed in, so the answer is that time
  // itself.
  EXPECT_EQ(slow.nextCheck(t.steady + milliseconds(20'000)), t.steady + milliseconds(20'000));
}

TEST(FormatWait, RoundsToTenthsOfSeconds) {
  // The pairs around 150 and 950 ms sit on the edges of rounding: 949 ms gives 9 tenths and stays
  // in milliseconds, while 950 ms gives 10 and changes to seconds. The last row is one nanosecond
  // short of 1.05 s and must still round down.
  const std::pair<nanoseconds, std::string> cases[] = {
      {milliseconds(100), "100ms"},       {milliseconds(149), "100ms"},
      {milliseconds(150), "200ms"},       {milliseconds(700), "700ms"},
      {milliseconds(949), "900ms"},       {milliseconds(950), "1s"},
      {milliseconds(1000), "1s"},         {milliseconds(1290), "1.3s"},
      {milliseconds(12'460), "12.5s"},    {milliseconds(29'999), "30s"},
      {nanoseconds(1'049'999'999), "1s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatWait(in), want) << in.count();
}

TEST(Duration, ReadsTheReconnectLinesForm) {
  using namespace std::chrono;
  // The unit is taken from the end of the text, so "1h30m" is read as minutes and refused because
  // "1h30" is no number. Signs, spaces and capital units fail in the same way, and the twenty
  // nines must be refused before the sum wraps round.
  const std::pair<const char*, std::optional<nanoseconds>> cases[] = {
      {"500ms", milliseconds(500)},
      {"10s", seconds(10)},
      {"1.5s", milliseconds(1500)},
      {"2m", minutes(2)},
      {"1h", hours(1)},
      {"0.25h", minutes(15)},
      {"007s", seconds(7)},
      {"1.0000000001s", seconds(1)},  // finer than a nanosecond is dropped
      {"2562047h", hours(2562047)},
      {"2562048h", std::nullopt},  // beyond what nanoseconds hold
      {"99999999999999999999ms", std::nullopt},
      {"0s", std::nullopt},
      {"0.0ms", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"10", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1 s", std::nullopt},
      {"1S", std::nullopt},
      {"1d", std::nullopt},
      {"1h30m", std::nullopt},
      {"all", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseDuration(in), want) << in;
}

TEST(DeliveryLine, Columns) {
  proto::Message req, resp;
  req.Method = "POST";
  req.Path = "/webhooks/stripe";
  resp.Status = 200;
  resp.DurationMS = 12;
  // "POST" is filled to 6 columns and the path of 16 characters to 36, each followed by one
  // separating space, which makes the gaps 3 and 21 wide.
  EXPECT_EQ(deliveryLine(req, resp, "14:03:07"),
            dim("14:03:07") + "  POST   /webhooks/stripe                     " + green("200") +
                "  " + dim("12 ms") + "\n");

  req.Method = "GET";
  // req.Path is still set from above, so this also shows that an event name takes the place of the
  // path.
  req.Event = "checkout.session.completed";
  req.ReplayID = 7;
  // Clears the status and duration, so that only the error is left to print.
  resp = {};
  resp.Error = "connection refused: nothing is listening on localhost:3000";
  EXPECT_EQ(deliveryLine(req, resp, "14:03:07"),
            dim("14:03:07") + "  GET    checkout.session.completed           " + red("error") +
                "  connection refused: nothing is listening on localhost:3000" + dim(" replay") +
                "\n");
}

TEST(DeliveryLine, ShowsThePathAsDelivered) {
  proto::Message req, resp;
  req.Method = "POST";
  req.Path = "/../../secret file";
  req.RawPath = "/%2e%2e/../secret%20file";
  resp.Status = 200;
  std::string line = deliveryLine(req, resp, "00:00:00");
  // The space after "file" is the start of the padding, so nothing may follow the resolved path.
  EXPECT_NE(line.find("  POST   /secret file "), std::string::npos) << line;
}

TEST(DeliveryLine, WideAndUnsafeTextIsNeverCut) {
  proto::Message req, resp;
  req.Method = "PROPFIND";
  req.Path = "/caf\xC3\xA9\x1b[31m";
  resp.Status = 302;
  std::string line = deliveryLine(req, resp, "00:00:00");
  // The escape is made visible, the accented letter counts as one column.
  EXPECT_NE(line.find("  PROPFIND /caf\xC3\xA9\\x1b[31m" + std::string(36 - 13, ' ') + " "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(yellow("302") + "  " + dim("<1 ms")), std::string::npos) << line;
}

TEST(DeliveryJSON, OneCompactObjectWithEveryFieldEscapedNotSanitized) {
  proto::Message req, resp;
  req.ID = 41;
  req.Method = "POST";
  req.Path = "/a b/\x1b[31m<x>";
  req.Query = "q=\"1\"&r=%2F";
  resp.Status = 201;
  resp.DurationMS = 12;
  // The path appears encoded, so its escape character reads %1B, while the query keeps its own
  // "%2F". The quotes and the "&" are escaped by the JSON writer.
  EXPECT_EQ(deliveryJSON(req, resp, "2026-03-07T14:35:03.120+05:30"),
            R"({"time":"2026-03-07T14:35:03.120+05:30","id":41,"replay_id":null,"method":"POST",)"
            R"("path":"/a%20b/%1B%5B31m%3Cx%3E?q=\"1\"\u0026r=%2F","event":null,"status":201,)"
            R"("duration_ms":12,"error":null})"
            "\n");

  // With the message reset, Method is empty and has to come out as "GET".
  req = {};
  req.ID = 42;
  req.ReplayID = 7;
  req.Path = "/";
  // The literal is split because a hex escape takes all hex digits that follow: joined up, the "d"
  // of "done" would become part of it.
  req.Event =
      "checkout.\x07"
      "done";
  resp = {};
  resp.Error = "no\nthing \xff";
  resp.DurationMS = 3;
  EXPECT_EQ(deliveryJSON(req, resp, "t"),
            R"({"time":"t","id":42,"replay_id":7,"method":"GET","path":"/",)"
            R"("event":"checkout.\u0007done","status":null,"duration_ms":3,)"
            R"("error":"no\nthing \ufffd"})"
            "\n");
}

TEST(ShouldLog, QuietKeepsFailures) {
  auto resp = [](int64_t status, std::string err) {
    proto::Message m;
    m.Status = status;
    m.Error = std::move(err);
    return m;
  };
  EXPECT_TRUE(shouldLog(false, resp(200, "")));
  EXPECT_FALSE(shouldLog(true, resp(200, "")));
  // A redirect is no failure for quiet mode, although the delivery line colours it yellow.
  EXPECT_FALSE(shouldLog(true, resp(302, "")));
  EXPECT_TRUE(shouldLog(true, resp(404, "")));
  EXPECT_TRUE(shouldLog(true, resp(500, "")));
  // The error alone must be enough, as a status of 0 is far below 400.
  EXPECT_TRUE(shouldLog(true, resp(0, "timeout")));
}

}  // namespace
}  // namespace qz
