// The tunnel, replays and faults against a live devservice, with a minimal WebSocket client
// standing in for qz listen.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "proto/message.hpp"
#include "service.hpp"
#include "signature.hpp"
#include "test_support.hpp"
#include "views.hpp"

namespace devservice {
namespace {

using namespace testing;
namespace json = qz::json;
namespace proto = qz::proto;

// Runs a live service in each test and plays both the sender of webhooks and the connected CLI. A
// call that goes through the tunnel returns only when the listener answers or the forward timeout
// passes, so such calls run in a std::async task while the test thread takes the message with
// next(), replies and then collects the future. Results are checked both in the caller's response
// and in the record read back through the API. Request ids start at 1 in a fresh service, which is
// why the tests address /api/requests/1 directly.
TEST(Tunnel, HandshakeRefusals) {
  auto svc = startService();
  ASSERT_TRUE(svc->addEndpoint("paused"));
  ASSERT_TRUE(svc->pauseEndpoint("paused"));
  ASSERT_TRUE(svc->addAccount("other@example.com", "Pro"));
  ASSERT_TRUE(svc->addEndpoint("theirs", "other@example.com"));
  struct Case {
    std::string target, token;
    int status;
  } cases[] = {
      {"/api/cli/connect?", "wrong", 401},
      {"/api/cli/connect?endpoint=missing", kToken, 404},
      {"/api/cli/connect?endpoint=theirs", kToken, 404},
      {"/api/cli/connect?endpoint=paused", kToken, 403},
  };
  for (const auto& c : cases) {
    WsClient ws;
    EXPECT_EQ(ws.connect(svc->baseURL(), c.target, c.token), c.status) << c.target;
    auto body = json::parse(ws.refusal());
    ASSERT_TRUE(body && body->is_object()) << ws.refusal();
    EXPECT_FALSE(str(*body, "error").empty());
  }
  // Must stay in scope through the next connect: its hold on the default endpoint is what turns
  // the second handshake into a 409.
  Listener first(*svc);
  WsClient second;
  EXPECT_EQ(second.connect(svc->baseURL(), "/api/cli/connect?endpoint=default", kToken), 409);
}

TEST(Tunnel, RoundTripReachesTheSenderAndTheRecord) {
  Options o;
  o.forwardPath = "/webhooks";
  auto svc = startService(o);
  Listener l(*svc);
  EXPECT_EQ(l.hello.Type, "hello");
  EXPECT_EQ(l.hello.Endpoint, "default");
  EXPECT_EQ(l.hello.URL, svc->baseURL() + "/h/default");
  EXPECT_EQ(l.hello.Forward, "/webhooks");
  EXPECT_TRUE(svc->waitListening("default", true, 5s));

  // The sender needs its own thread, because its response is made from the answer that this thread
  // gives further down.
  auto sender = std::async(std::launch::async, [&] {
    return call(svc->baseURL(), http::verb::post, "/h/default/a%2Fb?x=1", R"({"type":"t.1"})", "",
                {{"X-A", "1"}, {"X-A", "2"}});
  });
  auto req = l.next();
  EXPECT_EQ(req.Type, "request");
  EXPECT_EQ(req.ID, 1);
  EXPECT_EQ(req.ReplayID, 0);
  EXPECT_EQ(req.Method, "POST");
  // Of /h/default/a%2Fb?x=1 the endpoint prefix is cut off, Path is the decoded rest, RawPath
  // keeps the %2F, and Query comes without its question mark.
  EXPECT_EQ(req.Path, "/a/b");
  EXPECT_EQ(req.RawPath, "/a%2Fb");
  EXPECT_EQ(req.Query, "x=1");
  EXPECT_EQ(req.Body, R"({"type":"t.1"})");
  EXPECT_EQ(req.Event, "t.1");
  EXPECT_EQ(req.Headers["X-A"], (std::vector<std::string>{"1", "2"}));
  l.answer(req, 201, "made");
  auto got = sender.get();
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "made");
  EXPECT_EQ(got.headers["X-Local"], "yes");

  auto listed = get(svc->baseURL(), "/api/requests", kToken).json();
  // Compares the written text, so the order of the keys set in outcomeJSON counts too, as does a
  // null error being present.
  EXPECT_EQ(json::write(listed.at(0).at("forward")), R"({"status":201,"ms":7,"error":null})");
  auto eps = get(svc->baseURL(), "/api/endpoints", kToken).json();
  EXPECT_TRUE(eps.at(0).at("listening").as_bool());
}

TEST(Tunnel, LocalErrorAndSilenceBecome502And504) {
  Options o;
  // Short, because the second post below runs into it in full before it gets its 504.
  o.forwardTimeout = 300ms;
  auto svc = startService(o);
  Listener l(*svc);
  auto failed =
      std::async(std::launch::async, [&] { return post(svc->baseURL(), "/h/default", "a"); });
  auto req = l.next();
  // Built by hand rather than with answer(), since this reply carries an Error and no status from
  // a local server.
  proto::Message res;
  res.Type = "response";
  res.ID = req.ID;
  res.Error = "connection refused";
  l.ws.write(proto::encode(res));
  EXPECT_EQ(failed.get().status, 502);
  EXPECT_EQ(post(svc->baseURL(), "/h/default", "b").status, 504);  // nobody answers
  // Id 1 is the request with body "a"; the error text of the CLI is kept in its record even though
  // the sender got a 502.
  auto d = get(svc->baseURL(), "/api/requests/1", kToken).json();
  EXPECT_EQ(str(d.at("forward"), "error"), "connection refused");
  // Both the reported error and the timeout count as failed, hence two.
  EXPECT_EQ(get(svc->baseURL(), "/api/requests?failed=1", kToken).json().as_array().size(), 2u);
}

// The value of a header in a raw head, or "" when it is absent.
std::string rawHeader(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so the name can't match
  // inside another header's value. The match is case-sensitive.
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the colon and space after it: for
  // Content-Length, 14 characters long, the value starts 18 past the match.
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// HEAD and then GET on one kept-alive connection: the answer to HEAD is a head alone, so the
// GET's answer follows it directly.
TEST(Capture, AnswersToHeadCarryNoBody) {
  // Makes the listener's part of a case. The inner lambda captures by value because it runs long
  // after the parameters of this call are gone.
  auto localAnswer = [](int64_t status, std::string error, json::HeaderMap headers) {
    return [=](Listener& l, const proto::Message& req) {
      proto::Message res;
      res.Type = "response";
      res.ID = req.ID;
      res.Status = status;
      res.Error = error;
      res.RespHeader = headers;
      l.ws.write(proto::encode(res));
    };
  };
  // The answer to a capture with no CLI connected, 18 bytes long. The length depends on the id
  // having one digit.
  const std::string stored = R"({"ok":true,"id":1})";
  const std::string refused = errorBody("the local server did not answer: connection refused");
  struct Case {
    const char* name;
    std::function<void(Listener&, const proto::Message&)> local;  // null: no CLI connected
    std::string statusLine;
    std::string contentLength;
  } cases[] = {
      {"no CLI connected", nullptr, "HTTP/1.1 200 OK", std::to_string(stored.size())},
      {"local server down", localAnswer(0, "connection refused", {}), "HTTP/1.1 502 Bad Gateway",
       std::to_string(refused.size())},
      {"local answer passed through",
       localAnswer(200, "", {{"Content-Length", {"1234"}}, {"X-Local", {"yes"}}}),
       "HTTP/1.1 200 OK", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps the stored id at 1 and leaves the first case without a
    // listener.
    auto svc = startService();
    // Declared before the future, so it is destroyed after it: the future's destructor waits for
    // the exchange, which may still need the tunnel.
    std::unique_ptr<Listener> l;
    if (c.local) l = std::make_unique<Listener>(*svc);
    auto exchange = std::async(std::launch::async, [&] {
      // Both requests go out together. A body wrongly sent for HEAD would sit between the two
      // answers and fail the last check of the loop.
      return rawExchange(svc->baseURL(),
                         "HEAD /h/default/x HTTP/1.1\r\nHost: t\r\n\r\n"
                         "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    });
    if (l) c.local(*l, l->next());
    const std::string got = exchange.get();
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // Keeps the line break that ends the last header, so rawHeader finds an end for every value.
    const std::string head = got.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << head;
    EXPECT_EQ(rawHeader(head, "Content-Length"), c.contentLength) << head;
    EXPECT_TRUE(got.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
}

TEST(Replay, ThroughTheTunnelWithEditsAndResigning) {
  Options o;
  o.secret = "k";
  auto svc = startService(o);
  post(svc->baseURL(), "/h/default/orig", "old");
  // With no listener yet the replay fails, but it is still recorded and counts in the totals
  // checked at the end.
  auto notConnected = post(svc->baseURL(), "/api/requests/1/replay", "{}", kToken).json();
  EXPECT_NE(str(notConnected, "error").find("The CLI isn't connected"), std::string::npos);

  Listener l(*svc);
  auto replay = std::async(std::launch::async, [&] {
    return post(svc->baseURL(), "/api/requests/1/replay",
                R"({"method":"PUT","path":"/new?y=2","body":"fresh","headers":{"X-B":"b"}})",
                kToken);
  });
  auto req = l.next();
  EXPECT_EQ(req.ID, 1);
  // A replay carries the original's ID and a ReplayID above zero; a first delivery has ReplayID 0.
  EXPECT_GT(req.ReplayID, 0);
  EXPECT_EQ(req.Method, "PUT");
  EXPECT_EQ(req.Path, "/new");
  EXPECT_EQ(req.Query, "y=2");
  EXPECT_EQ(req.Body, "fresh");
  EXPECT_EQ(req.Headers["X-B"], std::vector<std::string>{"b"});
  // The signature covers the edited body, "fresh", and not the stored "old", though the call did
  // not ask for resigning.
  EXPECT_EQ(req.Headers[std::string(kSignatureHeader)],
            std::vector<std::string>{signBody("k", "fresh")});
  l.answer(req, 202, "ok");
  auto result = replay.get().json();
  EXPECT_EQ(result.at("replay_id").as_int64(), req.ReplayID);
  EXPECT_EQ(result.at("status").as_int64(), 202);
  EXPECT_EQ(str(result, "body"), "ok");
  EXPECT_EQ(result.as_object().if_contains("free_edits_left"), nullptr)
      << "Pro plans are not counted";

  auto d = get(svc->baseURL(), "/api/requests/1", kToken).json();
  // The attempt made before the CLI connected is the first entry, so the 202 is at index 1.
  EXPECT_EQ(d.at("replays").as_int64(), 2);
  EXPECT_EQ(d.at("replay_list").at(1).at("status").as_int64(), 202);
  EXPECT_EQ(d.at("latest").at("status").as_int64(), 202);
  EXPECT_EQ(str(d, "body"), "old") << "the stored request is unchanged";
}

TEST(Replay, FreePlanCountsEditsAndRefusesWhatItLacks) {
  Options o;
  o.plan = "Free";
  auto svc = startService(o);
  post(svc->baseURL(), "/h/default", "x");
  Listener l(*svc);
  // Atomic because the cli thread reads it while the test thread clears it.
  std::atomic<bool> serving{true};
  std::thread cli([&] {
    while (serving) {
      auto req = l.next();
      if (req.Type == "request") l.answer(req, 200, "");
    }
  });
  // Ten edits pass, and each response gives the count left after that edit: 9 for the first, 0 for
  // the tenth. The first case below is therefore the eleventh.
  for (int left = 9; left >= 0; --left) {
    auto r = post(svc->baseURL(), "/api/requests/1/replay", R"({"body":"e"})", kToken);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("free_edits_left").as_int64(), left);
  }
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"body":"e"})", 402},
      {R"({"target":"url","url":"http://example.com/"})", 402},
      {R"({"resign":true})", 402},
      {"{}", 200},  // unedited replays stay free
  };
  for (const auto& c : cases) {
    auto r = post(svc->baseURL(), "/api/requests/1/replay", c.body, kToken);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status != 200) {
      EXPECT_FALSE(str(r.json(), "error").empty());
    }
  }
  // The order matters: clear the flag so the loop can end, stop the service so a next() still
  // waiting on the tunnel returns, and only then join.
  serving = false;
  svc->stop();
  cli.join();
}

TEST(Replay, ToAURL) {
  LocalServer target([](const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::accepted, 11};
    res.body() = "got " + std::string(req.target());
    return res;
  });
  Options o;
  auto refusing = startService(o);
  post(refusing->baseURL(), "/h/default", "x");
  // The target runs on this machine, so its address counts as private and the default options
  // refuse it.
  auto refused = post(refusing->baseURL(), "/api/requests/1/replay",
                      json::write(json::Object{{"target", "url"}, {"url", target.url()}}), kToken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(str(refused.json(), "error").find("private"), std::string::npos);

  o.allowPrivateTargets = true;
  auto svc = startService(o);
  post(svc->baseURL(), "/h/default/p?q=1", "payload");
  auto r =
      post(svc->baseURL(), "/api/requests/1/replay",
           json::write(json::Object{{"target", "url"}, {"url", target.url() + "/base"}}), kToken);
  // The 200 says that the replay was carried out; the target's own 202 is in the JSON. The stored
  // path and query are appended to the given URL, so /base and /p?q=1 give /base/p?q=1.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status").as_int64(), 202);
  EXPECT_EQ(str(r.json(), "body"), "got /base/p?q=1");
  EXPECT_EQ(str(r.json(), "target"), target.url() + "/base");
  auto seen = target.received();
  // One request only: the refused replay from the first service never reached the target.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body(), "payload");

  // A header too large for the field store is refused with a clear answer, not a dropped
  // connection.
  auto huge =
      post(svc->baseURL(), "/api/requests/1/replay",
           json::write(json::Object{{"target", "url"},
                                    {"url", target.url()},
                                    {"headers", json::Object{{"X-Big", std::string(70000, 'b')}}}}),
           kToken);
  EXPECT_EQ(huge.status, 400) << huge.body;
  EXPECT_NE(str(huge.json(), "error").find("too large"), std::string::npos) << huge.body;
  // Still one, so the replay with the huge header was refused before anything was sent.
  EXPECT_EQ(target.received().size(), 1u);

  auto dead =
      post(svc->baseURL(), "/api/requests/1/replay",
           json::write(json::Object{{"target", "url"}, {"url", "http://127.0.0.1:1/"}}), kToken);
  // A target that can't be reached is an outcome of the replay, not a failure of the API call: the
  // status stays 200 and the error is in the body.
  EXPECT_EQ(dead.status, 200);
  EXPECT_FALSE(str(dead.json(), "error").empty());
}

TEST(Faults, CloseDropGarbageOversize) {
  auto svc = startService();
  {
    Listener l(*svc);
    ASSERT_TRUE(svc->injectFault("default", Fault{FaultKind::close, 4001, "go away", 0}));
    EXPECT_FALSE(l.ws.read());
    EXPECT_EQ(l.ws.error(), websocket::error::closed);
    EXPECT_EQ(l.ws.closeReason().code, 4001);
    EXPECT_EQ(l.ws.closeReason().reason, "go away");
  }
  // Waits until the service has noticed the disconnect; a new listener before that could be turned
  // away with 409.
  ASSERT_TRUE(svc->waitListening("default", false, 5s));
  {
    Listener l(*svc);
    ASSERT_TRUE(svc->injectFault("default", Fault{FaultKind::drop, 0, "", 0}));
    EXPECT_FALSE(l.ws.read());
    // Tells a connection that was cut from one that merely stayed silent until the read gave up.
    EXPECT_FALSE(l.ws.timedOut());
    EXPECT_NE(l.ws.error(), websocket::error::closed) << "no close frame";
  }
  ASSERT_TRUE(svc->waitListening("default", false, 5s));
  {
    Listener l(*svc);
    ASSERT_TRUE(svc->injectFault("default", Fault{FaultKind::garbage, 0, "", 0}));
    auto text = l.ws.read();
    ASSERT_TRUE(text);
    EXPECT_FALSE(proto::decode(*text));
    // Uses the same connection, so this also shows that garbage leaves it open.
    ASSERT_TRUE(svc->injectFault("default", Fault{FaultKind::oversize, 0, "", 0}));
    auto big = l.ws.read(60s);
    ASSERT_TRUE(big);
    // One byte over 64 MiB.
    EXPECT_EQ(big->size(), 64u * 1024 * 1024 + 1);
  }
  EXPECT_FALSE(svc->injectFault("default", Fault{FaultKind::close, 1005, "", 0}))
      << "1005 is never sent";
}

TEST(Faults, RevokedTokenClosesWith1008) {
  auto svc = startService();
  auto token = svc->issueToken();
  ASSERT_TRUE(token);
  WsClient ws;
  ASSERT_EQ(ws.connect(svc->baseURL(), "/api/cli/connect?", *token), 101);
  // The hello has to be taken first, or the read after the revocation would return it instead of
  // failing.
  ASSERT_TRUE(ws.read());  // hello
  ASSERT_TRUE(svc->revokeToken(*token));
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.closeReason().code, 1008);
}

TEST(Faults, StallBacksUpTheClientsWrites) {
  auto svc = startService();
  Listener l(*svc);
  ASSERT_TRUE(svc->injectFault("default", Fault{FaultKind::stall, 0, "", 0}));
  ASSERT_TRUE(l.ws.write(R"({"type":"ping"})"));  // taken by the read already waiting
  const std::string chunk(1 << 20, 'x');
  bool stalled = false;
  // Sends up to 256 messages of about 1 MiB until the buffers between the two ends are full and a
  // write stays pending for 200 ms. A new write starts only when the last one has finished, so two
  // never overlap.
  for (int i = 0; i < 256 && !stalled; ++i) {
    l.ws.startWrite(R"({"type":"ping","error":")" + chunk + "\"}");
    stalled = l.ws.writePending(200ms);
  }
  ASSERT_TRUE(stalled) << "the service kept reading";
  // Resuming is accepted; how fast the backlog then drains is not checked here.
  EXPECT_TRUE(svc->injectFault("default", Fault{FaultKind::resume, 0, "", 0}));
}

TEST(Faults, DelayHoldsAnswersOnAPrefix) {
  auto svc = startService();
  svc->setDelay(2s, "/api/cli/whoami");
  // The client gives up after 300 ms, well inside the 2 s delay, and status 0 stands for no
  // response at all.
  EXPECT_EQ(call(svc->baseURL(), http::verb::get, "/api/cli/whoami", "", kToken, {}, 300ms).status,
            0);
  EXPECT_EQ(call(svc->baseURL(), http::verb::get, "/api/endpoints", "", kToken, {}, 2s).status,
            200);
  // Without a prefix and with zero delay this lifts the earlier one, so the same path answers
  // again.
  svc->setDelay(0ms);
  EXPECT_EQ(call(svc->baseURL(), http::verb::get, "/api/cli/whoami", "", kToken, {}, 2s).status,
            200);
}

}  // namespace
}  // namespace devservice
