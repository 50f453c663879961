// qz listen against devservice and real local HTTP servers: deliveries, the console line,
// and every way a session can end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api.hpp"
#include "catch_up.hpp"
#include "json.hpp"
#include "proto/message.hpp"
#include "support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;
using tcp = boost::asio::ip::tcp;

constexpr const char* kToken = "tunnel-test-token";
const HttpClient kSender{std::chrono::seconds(20)};

// A POST to devservice's control API; fails the test on anything but 200.
void control(const DevService& dev, const std::string& op, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = dev.url() + "/_control/" + op;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  auto res = httpDo(kSender, req);
  ASSERT_TRUE(res) << res.error().msg;
  ASSERT_EQ(res->status, 200) << op << ": " << res->body;
}

// Waits (bounded) until the service holds at least n stored webhooks.
bool waitForStored(const DevService& dev, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    HttpRequest req;
    req.method = "GET";
    req.url = dev.url() + "/api/requests?limit=200";
    req.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    auto res = httpDo(kSender, req);
    if (!res || res->status != 200) continue;
    auto v = json::parse(res->body);
    if (v && v->is_array() && v->as_array().size() >= n) return true;
  }
  return false;
}

// A webhook sent to the endpoint's public URL; the answer is the local server's.
HttpResponse sendWebhook(const DevService& dev, const std::string& pathAndQuery,
                         const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest req;
  req.method = "POST";
  req.url = dev.url() + "/h/default" + pathAndQuery;
  req.headers = std::move(headers);
  req.body = body;
  auto res = httpDo(kSender, req);
  EXPECT_TRUE(res) << res.error().msg;
  return res ? *res : HttpResponse{};
}

// The service's end of one tunnel, for what devservice cannot send or check: it accepts
// the connection of qz listen and trades messages with it, every wait bounded.
class TunnelPeer {
 public:
  TunnelPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Waits for qz to connect, completes the handshake and says hello.
  bool accept() {
    bool done = false;
    ErrorCode failed;
    acceptor_.async_accept([&](ErrorCode ec, tcp::socket sock) {
      if (ec) {
        failed = ec;
        done = true;
        return;
      }
      ws_.emplace(std::move(sock));
      // Pings are answered by the stream itself, while a read is under way.
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
      });
      ws_->async_accept([&](ErrorCode hec) {
        failed = hec;
        done = true;
      });
    });
    settle(done);
    if (!done || failed) return false;
    proto::Message hello;
    hello.Type = "hello";
    hello.URL = url() + "/h/default";
    hello.Endpoint = "default";
    return send(proto::encode(hello));
  }

  bool send(const std::string& text) {
    bool done = false;
    ErrorCode failed;
    ws_->text(true);
    ws_->async_write(boost::asio::buffer(text), [&](ErrorCode ec, size_t) {
      failed = ec;
      done = true;
    });
    settle(done);
    return done && !failed;
  }

  // Bytes written as they are, under the WebSocket layer: frames of any shape.
  bool sendRaw(const std::string& bytes) {
    bool done = false;
    ErrorCode failed;
    boost::asio::async_write(ws_->next_layer(), boost::asio::buffer(bytes),
                             [&](ErrorCode ec, size_t) {
                               failed = ec;
                               done = true;
                             });
    settle(done);
    return done && !failed;
  }

  // The next message; nothing when the connection ends (see readError) or nothing comes.
  std::optional<proto::Message> receive() {
    startRead();
    settle(readDone_);
    reading_ = false;
    if (!readDone_ || readError) return std::nullopt;
    auto m = proto::decode(beast::buffers_to_string(readBuf_.data()));
    return m ? std::optional(*m) : std::nullopt;
  }

  // Reads, answering pings, until n pings have come in all; false when the read ended first
  // or they did not come in time. The read stays under way for receive().
  bool readUntilPings(size_t n) {
    startRead();
    io_.restart();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (pings.size() < n && !readDone_ && std::chrono::steady_clock::now() < until) {
      io_.run_one_until(until);
    }
    return pings.size() >= n;
  }

  // qz's end of the connection: its port.
  int clientPort() const {
    ErrorCode ignored;
    return beast::get_lowest_layer(*ws_).remote_endpoint(ignored).port();
  }

  // Writes bytes as they are (frames of any shape) while reading, until the read ends.
  void sendRawWhileReading(const std::string& bytes) {
    bool written = false, read = false;
    beast::flat_buffer buf;
    boost::asio::async_write(ws_->next_layer(), boost::asio::buffer(bytes),
                             [&](ErrorCode, size_t) { written = true; });
    ws_->async_read(buf, [&](ErrorCode ec, size_t) {
      readError = ec;
      read = true;
    });
    settle(read);
    settle(written);
  }

  // Writes bytes as they are (frames of any shape) while reading messages, until n have come
  // or the read ends; returns those that came.
  std::vector<proto::Message> sendRawAndReceive(const std::string& bytes, size_t n) {
    bool written = false;
    boost::asio::async_write(ws_->next_layer(), boost::asio::buffer(bytes),
                             [&](ErrorCode, size_t) { written = true; });
    std::vector<proto::Message> got;
    while (got.size() < n) {
      auto m = receive();
      if (!m) break;
      got.push_back(std::move(*m));
    }
    settle(written);
    return got;
  }

  // Pings qz and reads until its pong comes; false when the read ended first or none came.
  bool pingAnswered(const std::string& payload) {
    bool sent = false;
    ws_->async_ping(websocket::ping_data(payload), [&](ErrorCode) { sent = true; });
    settle(sent);
    startRead();
    io_.restart();
    auto until = std::chrono::steady_clock::now() + 20s;
    auto answered = [&] { return std::find(pongs.begin(), pongs.end(), payload) != pongs.end(); };
    while (!answered() && !readDone_ && std::chrono::steady_clock::now() < until) {
      io_.run_one_until(until);
    }
    return answered();
  }

  websocket::close_reason closeReason() const { return ws_->reason(); }

  ErrorCode readError;
  std::vector<std::string> pongs;  // payloads of the pongs read so far
  std::vector<std::string> pings;  // and of the pings

 private:
  // Runs the operations started until done, or for at most 20 s; then the connection is
  // closed, which ends whatever still waits.
  void settle(const bool& done) {
    io_.restart();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until) io_.run_one_until(until);
    if (done) return;
    ErrorCode ignored;
    acceptor_.close(ignored);
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    io_.restart();
    io_.run_for(5s);
  }

  // Starts reading the next message unless a read is under way.
  void startRead() {
    if (reading_) return;
    reading_ = true;
    readDone_ = false;
    readBuf_.clear();
    ws_->async_read(readBuf_, [this](ErrorCode ec, size_t) {
      readError = ec;
      readDone_ = true;
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer readBuf_;
  bool reading_ = false;
  bool readDone_ = false;
};

// A frame as a service sends it: unmasked. flags adds header bits.
std::string serverFrame(int opcode, const std::string& payload, bool fin = true, int flags = 0) {
  std::string f;
  appendServerFrameHeader(f, opcode, payload.size(), fin, flags);
  return f + payload;
}

proto::Message webhook(int64_t id, const std::string& path) {
  proto::Message m;
  m.Type = "request";
  m.ID = id;
  m.Method = "POST";
  m.Path = path;
  return m;
}

// One webhook through the peer, and its response; nothing when none came.
std::optional<proto::Message> deliver(TunnelPeer& peer, Process& qz, int64_t id,
                                      const std::string& path) {
  EXPECT_TRUE(peer.send(proto::encode(webhook(id, path))));
  auto answer = peer.receive();
  EXPECT_TRUE(answer) << peer.readError.message() << qz.err();
  return answer;
}

class Listen : public ::testing::Test {
 protected:
  void startService(std::vector<std::string> extra = {}) {
#ifndef DEVSERVICE_BIN
    GTEST_SKIP() << "devservice is not built";
#endif
    std::vector<std::string> args = {"--control", "--token-for-tests", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    dev = std::make_unique<DevService>(args);
  }

  ProcessOptions listenOptions(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.argv = {qzBin(), "listen"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = isolatedEnv(home.path());
    o.env["DUSKFERRY_SERVER"] = dev ? dev->url() : "http://127.0.0.1:1";
    o.env["DUSKFERRY_TOKEN"] = kToken;
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  // Starts qz listen and waits until the service holds its tunnel.
  std::unique_ptr<Process> startListen(std::vector<std::string> args,
                                       std::map<std::string, std::string> env = {}) {
    // With --json the human lines go to standard error.
    bool json = std::ranges::find(args, "--json") != args.end();
    auto p = std::make_unique<Process>(listenOptions(std::move(args), std::move(env)));
    EXPECT_TRUE(json ? p->waitForErr("Ctrl+C to stop.\n") : p->waitForOut("Ctrl+C to stop.\n"))
        << p->err();
    control(*dev, "wait", R"({"listening":true,"timeout_ms":10000})");
    return p;
  }

  // Starts qz listen against a tunnel peer and waits for its session.
  std::unique_ptr<Process> startListenTo(TunnelPeer& peer, int localPort,
                                         std::map<std::string, std::string> env = {}) {
    auto o = listenOptions({std::to_string(localPort), "--host", "127.0.0.1", "--quiet"},
                           std::move(env));
    o.env["DUSKFERRY_SERVER"] = peer.url();
    auto p = std::make_unique<Process>(o);
    EXPECT_TRUE(peer.accept()) << p->err();
    return p;
  }

  // qz listen --https against a tunnel peer, with the test authority trusted the way the
  // system's store is (none of the machine's own trust settings apply).
  std::unique_ptr<Process> startHttps(TunnelPeer& peer, int port, const TestPKI* trusted,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {std::to_string(port), "--https"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = listenOptions(args);
    o.env["DUSKFERRY_SERVER"] = peer.url();
    o.env["SSL_CERT_FILE"] = std::nullopt;
    o.env["SSL_CERT_DIR"] = std::nullopt;
    o.env["CURL_CA_BUNDLE"] = std::nullopt;
    if (trusted) {
      if (underWine()) {
        trustInWindowsStore(o.env, trusted->caFile());
      } else {
        o.env["SSL_CERT_FILE"] = trusted->caFile();
      }
    }
    auto p = std::make_unique<Process>(o);
    EXPECT_TRUE(peer.accept()) << p->err();
    return p;
  }

  TempDir home;
  std::unique_ptr<DevService> dev;
};

TEST_F(Listen, ArgumentsAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> args;
    bool token;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{}, true, 1, "error: usage: qz listen <port> [--endpoint name] [--path /webhooks/stripe]\n"},
      {{"3000", "4000"}, true, 1, "error: usage: qz listen <port>"},
      {{"abc"}, false, 1, "error: \"abc\" is not a port number\n"},
      {{"0"}, true, 1, "error: \"0\" is not a port number\n"},
      {{"65536"}, true, 1, "error: \"65536\" is not a port number\n"},
      {{"3000"}, false, 2, "error: not signed in. Run: qz login\n"},
      {{"3000", "--skip-verify"}, true, 2, "--skip-verify needs --https\nUsage of listen:\n"},
      {{"3000", "--catch-up", "1d"},
       true,
       2,
       "invalid value \"1d\" for flag -catch-up: want a duration such as 90s, 15m or 1h, or "
       "all\nUsage of listen:\n"},
      {{"-h"}, true, 0, "  -catch-up string\n    \tfirst replay the webhooks that arrived"},
      {{"3000", "--wait", "soon"},
       true,
       2,
       "invalid value \"soon\" for flag -wait: want a duration such as 500ms, 10s or 2m\n"
       "Usage of listen:\n"},
      {{"3000", "--concurrency", "0"},
       true,
       2,
       "invalid value \"0\" for flag -concurrency: want 1 or more\nUsage of listen:\n"},
      {{"3000", "--concurrency=many"},
       true,
       2,
       "invalid value \"many\" for flag -concurrency: parse error\nUsage of listen:\n"},
      {{"-h"},
       true,
       0,
       "  -concurrency int\n    \tmost webhooks delivered at once; the rest wait in arrival "
       "order (default 64)\n"},
      {{"-h"},
       true,
       0,
       "  -https\n    \tforward over HTTPS; the local server's certificate must be trusted by "
       "the system\n  -json\n    \tprint one JSON object per delivery on standard output, "
       "everything else on standard error\n"},
      {{"-h"},
       true,
       0,
       "  -skip-verify\n    \twith --https: accept any certificate of the local server\n"},
  };
  // The same words give the same answer: each is run once (a start of qz.exe under wine
  // takes seconds).
  std::map<std::pair<std::vector<std::string>, bool>, ProcessResult> runs;
  for (const auto& c : cases) {
    auto [at, fresh] = runs.try_emplace({c.args, c.token});
    if (fresh) {
      auto o = listenOptions(c.args);
      if (!c.token) o.env["DUSKFERRY_TOKEN"] = std::nullopt;
      at->second = run(o);
    }
    const ProcessResult& r = at->second;
    EXPECT_EQ(r.exitCode, c.exit) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Listen, DeliversWebhooksByteForByteAndReturnsTheAnswer) {
  startService();
  if (IsSkipped()) return;
  std::string big(100'000, 'z');
  ScriptedServer local([&](const ReceivedRequest& r) {
    if (r.target.starts_with("/hooks/big")) return Reply::http(200, "OK", big);
    return Reply::http(201, "Created", "local says hi", {{"X-Local", "yes"}});
  });
  auto qz =
      startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--path", "  hooks/ "});
  EXPECT_THAT(qz->out(), HasSubstr(" connected  " + dev->url() +
                                   "/h/default \xE2\x86\x92 "
                                   "http://127.0.0.1:" +
                                   std::to_string(local.port()) + "/hooks\n"));

  std::string body("\x00\x01\xff\xfe binary \r\n", 14);
  auto answer = sendWebhook(*dev, "/a%20b/c?x=1&y=%2F+z", body,
                            {{"Content-Type", "application/octet-stream"},
                             {"X-Custom", "v<1>"},
                             {"Accept-Encoding", "gzip"},
                             {"TE", "trailers"},
                             {"Connection", "keep-alive, X-Custom"},
                             {"Keep-Alive", "timeout=5"},
                             {"Upgrade", "h2c"},
                             {"Proxy-Connection", "keep-alive"}});
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "local says hi");
  ASSERT_TRUE(answer.headers.contains("X-Local"));

  auto received = local.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hooks/a%20b/c?x=1&y=%2F+z");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(r.headers.at("x-custom"), "v<1>");
  EXPECT_EQ(r.headers.at("accept-encoding"), "identity");
  EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(local.port()));
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(body.size()));
  for (auto hop : {"te", "keep-alive", "upgrade", "proxy-connection", "transfer-encoding"}) {
    EXPECT_FALSE(r.headers.contains(hop)) << hop;
  }

  // Only the first 64 KiB of a longer answer are read and returned.
  auto bigAnswer = sendWebhook(*dev, "/big");
  EXPECT_EQ(bigAnswer.status, 200);
  EXPECT_EQ(bigAnswer.body, big.substr(0, 65536));

  ASSERT_TRUE(qz->waitFor([](const std::string& out, const std::string&) {
    return std::count(out.begin(), out.end(), '\n') >= 4;
  }));
  const std::regex line(R"(\d\d:\d\d:\d\d  POST   /a b/c {31}201  (<1|\d+) ms\n)");
  EXPECT_TRUE(std::regex_search(qz->out(), line)) << qz->out();
  qz->signal(SIGINT);
  auto result = qz->wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(" ms\n\n")) << result.out;  // the empty line after Ctrl+C
  EXPECT_EQ(result.err, "");
}

// The endpoint's URL is public: a path that climbs with dot segments, escaped or not, or with
// separators a local server decodes, stays below the forward path.
TEST_F(Listen, DotSegmentsNeverClimbAboveTheForwardPath) {
  startService();
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--path",
                         "/webhooks/stripe", "--json"});
  const std::pair<std::string, std::string> cases[] = {
      {"/%2e%2e/%2E%2E/secret.txt?a=1", "/webhooks/stripe/secret.txt?a=1"},
      {"/evt/..%2F..%2F..%5Cadmin", "/webhooks/stripe/admin"},
      {"/a/./b/", "/webhooks/stripe/a/b/"},
  };
  for (const auto& [sent, _] : cases) EXPECT_EQ(sendWebhook(*dev, sent).status, 200) << sent;
  auto received = local.requests();
  ASSERT_EQ(received.size(), std::size(cases));
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].target, cases[i].second) << cases[i].first;
  }
  // The log shows the path as it was delivered below the forward path.
  ASSERT_TRUE(qz->waitFor([](const std::string& out, const std::string&) {
    return std::count(out.begin(), out.end(), '\n') >= 3;
  }));
  EXPECT_THAT(qz->out(), HasSubstr("\"path\":\"/secret.txt?a=1\""));
  EXPECT_THAT(qz->out(), HasSubstr("\"path\":\"/admin\""));
  EXPECT_THAT(qz->out(), Not(HasSubstr("..")));
}

TEST_F(Listen, LocalServerDownIsReportedAndTheSessionGoesOn) {
  startService();
  if (IsSkipped()) return;
  int port = unusedPort();
  auto qz = startListen({std::to_string(port), "--quiet"});
  auto answer = sendWebhook(*dev, "/x");
  EXPECT_EQ(answer.status, 502);
  std::string want =
      "connection refused: nothing is listening on localhost:" + std::to_string(port);
  EXPECT_THAT(answer.body, HasSubstr(want));
  ASSERT_TRUE(qz->waitForOut("error  " + want + "\n")) << qz->out();
  sendWebhook(*dev, "/y");  // still connected: a second delivery is tried too
  ASSERT_TRUE(qz->waitFor([&](const std::string& out, const std::string&) {
    return out.find("/y ") != std::string::npos;
  }));
  EXPECT_EQ(qz->err(), "");
}

// A local server that restarts: with --wait a webhook that finds nothing listening is tried
// again until the server is back, in order and with one line for the whole wait.
TEST_F(Listen, WaitsForALocalServerThatIsRestarting) {
  startService();
  if (IsSkipped()) return;
  int port = unusedPort();
  auto qz = startListen(
      {std::to_string(port), "--host", "127.0.0.1", "--wait", "20s", "--concurrency", "1"});
  auto first = std::async(std::launch::async, [&] { return sendWebhook(*dev, "/first"); });
  const std::string waiting = "waiting for 127.0.0.1:" + std::to_string(port) + " \u2026\n";
  ASSERT_TRUE(qz->waitForOut(waiting)) << qz->out();
  auto second = std::async(std::launch::async, [&] { return sendWebhook(*dev, "/second"); });
  ASSERT_TRUE(waitForStored(*dev, 2));  // and handed down the tunnel while the first waits
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); }, {},
                       "127.0.0.1", port);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  auto received = local.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/first");
  EXPECT_EQ(received[1].target, "/second");
  std::string out = qz->out();
  size_t at = out.find(waiting);
  EXPECT_EQ(out.find(waiting, at + 1), std::string::npos) << out;
}

TEST_F(Listen, WaitGivesUpOnceItsTimeHasPassed) {
  startService();
  if (IsSkipped()) return;
  int port = unusedPort();
  auto qz = startListen({std::to_string(port), "--wait", "600ms", "--json"});
  auto answer = sendWebhook(*dev, "/x");
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(answer.body, HasSubstr("connection refused: nothing is listening on localhost:" +
                                     std::to_string(port)));
  ASSERT_TRUE(qz->waitForOut("\n")) << qz->err();
  std::smatch m;
  std::string line = qz->out();
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"("duration_ms":(\d+))"))) << line;
  EXPECT_GE(std::stoi(m[1]), 600) << line;  // the whole time taken, waiting included
  EXPECT_THAT(qz->err(), HasSubstr("waiting for localhost:" + std::to_string(port)));
}

TEST_F(Listen, AConnectThatFailsForALocalReasonSaysSo) {
  if (underWine()) GTEST_SKIP() << "the descriptor limit is set for a Linux process";
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks memory through a pipe of its own, which a process out of
  // descriptors cannot open: it would report faults that are not there.
  GTEST_SKIP() << "a sanitized process needs descriptors of its own";
#endif
  // Every webhook holds a connection to a server that never answers, until qz has no
  // descriptor left for the next one.
  ScriptedServer local([](const ReceivedRequest&) { return Reply{"", true}; });
  TunnelPeer peer;
  auto o = listenOptions({std::to_string(local.port()), "--host", "127.0.0.1", "--quiet"},
                         {{"QZ_TEST_EXCHANGE_TIMEOUT_MS", "1500"}});
  o.env["DUSKFERRY_SERVER"] = peer.url();
  o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\""});
  Process qz(o);
  ASSERT_TRUE(peer.accept()) << qz.err();
  const int webhooks = 60;
  for (int id = 1; id <= webhooks; ++id) {
    ASSERT_TRUE(peer.send(proto::encode(webhook(id, "/hold"))));
  }
  const std::string local_reason =
      "can't connect to 127.0.0.1:" + std::to_string(local.port()) + ": Too many open files";
  std::map<std::string, int> errors;
  for (int i = 0; i < webhooks; ++i) {
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << peer.readError.message() << qz.err();
    ++errors[answer->Error];
  }
  EXPECT_GT(errors[local_reason], 0);
  EXPECT_GT(errors["local request timed out after 1500ms"], 0);
  EXPECT_EQ(errors[local_reason] + errors["local request timed out after 1500ms"], webhooks);
}

TEST_F(Listen, ASlowLocalServerHoldsUpNoOtherWebhook) {
  startService({"--forward-timeout-ms", "5000"});
  if (IsSkipped()) return;
  std::promise<void> slowArrived;
  ScriptedServer local([&](const ReceivedRequest& r) {
    if (r.target == "/slow") {
      slowArrived.set_value();
      return Reply{"", true};
    }
    return Reply::http(200, "OK", "fast");
  });
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1"});
  auto slow = std::async(std::launch::async, [&] {
    HttpRequest req;
    req.method = "POST";
    req.url = dev->url() + "/h/default/slow";
    return httpDo(HttpClient{6s}, req);  // the service may hold it until its own limit
  });
  ASSERT_EQ(slowArrived.get_future().wait_for(20s), std::future_status::ready);
  auto fast = sendWebhook(*dev, "/fast");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");

  // Ctrl+C abandons the slow exchange: its line is printed with an error, nothing is sent.
  qz->signal(SIGINT);
  auto result = qz->wait(10s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(std::regex_search(result.out, std::regex("POST   /slow +error  "))) << result.out;
  auto slowAnswer = slow.get();
  EXPECT_FALSE(slowAnswer && slowAnswer->status == 200);
}

TEST_F(Listen, ReconnectsAfterTheServiceDropsTheConnection) {
  startService();
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1"});
  control(*dev, "fault", R"({"kind":"drop"})");
  ASSERT_TRUE(qz->waitForErr("\n"));
  // The first wait lies in 100 ms to 1 s, printed in steps of 100 ms.
  const std::regex reconnect(R"(^\xE2\x97\x8F connection lost; reconnecting in (\d+ms|1s)\n$)");
  std::smatch m;
  std::string err = qz->err();
  ASSERT_TRUE(std::regex_match(err, m, reconnect)) << err;
  int waitMS = m[1] == "1s" ? 1000 : std::stoi(m[1]);
  EXPECT_GE(waitMS, 100);
  EXPECT_LE(waitMS, 1000);
  EXPECT_EQ(waitMS % 100, 0);

  ASSERT_TRUE(qz->waitFor([](const std::string& out, const std::string&) {
    size_t first = out.find("connected  ");
    return first != std::string::npos && out.find("connected  ", first + 1) != std::string::npos;
  })) << qz->out();
  control(*dev, "wait", R"({"listening":true,"timeout_ms":10000})");
  auto answer = sendWebhook(*dev, "/again");
  EXPECT_EQ(answer.body, "ok");
}

TEST_F(Listen, BadMessagesEndTheSessionAndItReconnects) {
  for (std::string fault : {R"({"kind":"garbage"})", R"({"kind":"oversize","size":67108865})"}) {
    startService();
    if (IsSkipped()) return;
    auto qz = startListen({std::to_string(unusedPort())});
    control(*dev, "fault", fault);
    EXPECT_TRUE(qz->waitForErr("connection lost; reconnecting in ")) << fault << qz->err();
    EXPECT_TRUE(qz->waitFor([](const std::string& out, const std::string&) {
      return out.find("connected  ") != out.rfind("connected  ");
    })) << fault;
    qz.reset();
    dev.reset();
  }
}

TEST_F(Listen, ExchangesOverTheTimeLimitAreAbandonedInTurn) {
  ScriptedServer local([](const ReceivedRequest& r) {
    if (r.target == "/fast") return Reply::http(200, "OK", "fast");
    return Reply{"", true};  // never answers
  });
  TunnelPeer peer;
  auto o = listenOptions({std::to_string(local.port()), "--host", "127.0.0.1", "--quiet"},
                         {{"QZ_TEST_EXCHANGE_TIMEOUT_MS", "700"}});
  o.env["DUSKFERRY_SERVER"] = peer.url();
  Process qz(o);
  ASSERT_TRUE(peer.accept()) << qz.err();
  ASSERT_TRUE(peer.send(proto::encode(webhook(1, "/hang"))));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(peer.send(proto::encode(webhook(2, "/hang"))));
  ASSERT_TRUE(peer.send(proto::encode(webhook(3, "/fast"))));
  // The quick one is answered at once; the others each give up at their own limit, the
  // first to begin first, and the session goes on.
  std::vector<proto::Message> answers;
  for (int i = 0; i < 3; ++i) {
    auto m = peer.receive();
    ASSERT_TRUE(m) << peer.readError.message() << qz.err();
    answers.push_back(*m);
  }
  EXPECT_EQ(answers[0].ID, 3);
  EXPECT_EQ(answers[0].Status, 200);
  for (int i : {1, 2}) {
    EXPECT_EQ(answers[i].ID, i);
    EXPECT_EQ(answers[i].Status, 0);
    EXPECT_EQ(answers[i].Error, "local request timed out after 700ms");
  }
  ASSERT_TRUE(peer.send(proto::encode(webhook(4, "/fast"))));
  auto after = peer.receive();
  ASSERT_TRUE(after) << qz.err();
  EXPECT_EQ(after->ID, 4);
  EXPECT_EQ(after->Status, 200);
}

// A local server that holds every answer until the test lets the next one go, in the order
// the requests arrived, and notes the most it held at once.
class HoldingServer {
 public:
  HoldingServer() : server_([this](const ReceivedRequest& r) { return hold(r); }) {}
  ~HoldingServer() { releaseAll(); }
  int port() const { return server_.port(); }

  void releaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    released_ = std::numeric_limits<size_t>::max();
    cv_.notify_all();
  }
  bool waitForArrivals(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return arrived_.size() >= n; });
  }
  std::vector<std::string> arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  size_t mostHeld() {
    std::lock_guard lock(mu_);
    return mostHeld_;
  }

 private:
  Reply hold(const ReceivedRequest& r) {
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = arrived_.size();
      arrived_.push_back(r.target);
      mostHeld_ = std::max(mostHeld_, arrived_.size() - std::min(released_, arrived_.size()));
      cv_.notify_all();
    }
    Reply reply;
    reply.rest = [this, index] {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20s, [&] { return released_ > index; });
      return Reply::http(200, "OK", "done").raw;
    };
    return reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  size_t released_ = 0;
  size_t mostHeld_ = 0;
  ScriptedServer server_;  // last: it goes first, while the state it calls on is there
};

TEST_F(Listen, BurstBeyondTheConcurrencyWaitsInOrderAndEveryWebhookIsAnswered) {
  struct Case {
    int limit, webhooks;
  };
  for (const Case c : {Case{3, 10}, Case{1, 5}}) {
    HoldingServer local;
    TunnelPeer peer;
    auto o = listenOptions({std::to_string(local.port()), "--host", "127.0.0.1", "--quiet",
                            "--concurrency", std::to_string(c.limit)});
    o.env["DUSKFERRY_SERVER"] = peer.url();
    Process qz(o);
    ASSERT_TRUE(peer.accept()) << qz.err();
    for (int id = 1; id <= c.webhooks; ++id) {
      ASSERT_TRUE(peer.send(proto::encode(webhook(id, "/" + std::to_string(id)))));
    }
    ASSERT_TRUE(local.waitForArrivals(c.limit)) << qz.err();
    // One answer at a time: each lets exactly one waiting webhook reach the server.
    std::vector<int64_t> answered;
    for (int i = 0; i < c.webhooks; ++i) {
      local.releaseOne();
      auto m = peer.receive();
      ASSERT_TRUE(m) << c.limit << ": " << peer.readError.message() << qz.err();
      EXPECT_EQ(m->Status, 200);
      answered.push_back(m->ID);
    }
    EXPECT_EQ(local.mostHeld(), static_cast<size_t>(c.limit));
    std::vector<std::string> inOrder;
    std::vector<int64_t> ids;
    for (int id = 1; id <= c.webhooks; ++id) {
      inOrder.push_back("/" + std::to_string(id));
      ids.push_back(id);
    }
    if (c.limit == 1) {  // one at a time: they reach the server, and return, in order
      EXPECT_EQ(local.arrived(), inOrder);
      EXPECT_EQ(answered, ids);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, ids) << c.limit;
  }
}

TEST_F(Listen, WebhooksStillWaitingWhenTheSessionEndsEachGetTheirLine) {
  HoldingServer local;
  TunnelPeer peer;
  auto o = listenOptions(
      {std::to_string(local.port()), "--host", "127.0.0.1", "--quiet", "--concurrency", "1"});
  o.env["DUSKFERRY_SERVER"] = peer.url();
  Process qz(o);
  ASSERT_TRUE(peer.accept()) << qz.err();
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(peer.send(proto::encode(webhook(id, "/" + std::to_string(id)))));
  }
  ASSERT_TRUE(local.waitForArrivals(1)) << qz.err();
  qz.signal(SIGINT);
  auto result = qz.wait(10s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  for (const char* path : {"/1", "/2", "/3"}) {
    const std::regex line(std::string("POST   ") + path +
                          " +error  local request abandoned: the session ended\n");
    EXPECT_TRUE(std::regex_search(result.out, line)) << path << "\n" << result.out;
  }
  EXPECT_EQ(local.arrived(), std::vector<std::string>{"/1"});
}

TEST_F(Listen, ReaderHeldBackByWaitingWebhooksIsNoSilentService) {
  // One delivery at a time and a server that holds it: a webhook past the 1,024 that may
  // wait stops the reader, for longer than a ping and its wait. The session lives on, and
  // every webhook is answered once the server lets go.
  HoldingServer local;
  TunnelPeer peer;
  auto o = listenOptions(
      {std::to_string(local.port()), "--host", "127.0.0.1", "--quiet", "--concurrency", "1"},
      {{"QZ_TEST_PING_INTERVAL_MS", "100"}, {"QZ_TEST_PONG_TIMEOUT_MS", "200"}});
  o.env["DUSKFERRY_SERVER"] = peer.url();
  Process qz(o);
  ASSERT_TRUE(peer.accept()) << qz.err();
  const int webhooks = 1 + 1024 + 1;
  std::string burst;
  for (int id = 1; id <= webhooks; ++id) {
    burst += serverFrame(1, proto::encode(webhook(id, "/" + std::to_string(id))));
  }
  ASSERT_TRUE(peer.sendRaw(burst));
  ASSERT_TRUE(local.waitForArrivals(1)) << qz.err();
  std::this_thread::sleep_for(1s);  // the hold: five pings' worth of silence
  local.releaseAll();
  std::set<int64_t> answered;
  for (int i = 0; i < webhooks; ++i) {
    auto m = peer.receive();
    ASSERT_TRUE(m) << i << ": " << peer.readError.message() << qz.err();
    EXPECT_EQ(m->Status, 200);
    answered.insert(m->ID);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(webhooks));
  EXPECT_EQ(local.mostHeld(), 1u);
  EXPECT_EQ(qz.err(), "");
}

TEST_F(Listen, AnswerWithAHeaderFieldOver64KiBIsReturnedWhole) {
  const std::string big(65'600, 'b');
  ScriptedServer local([&](const ReceivedRequest& r) {
    if (r.target == "/big") return Reply::http(200, "OK", "big", {{"X-Big", big}});
    return Reply::http(201, "Created", "small");
  });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port());
  ASSERT_TRUE(peer.send(proto::encode(webhook(1, "/big"))));
  auto first = peer.receive();
  ASSERT_TRUE(first) << peer.readError.message() << qz->err();
  EXPECT_EQ(first->Error, "");
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->RespBody, "big");
  ASSERT_EQ(first->RespHeader["X-Big"].size(), 1u);
  EXPECT_EQ(first->RespHeader["X-Big"][0], big);
  // The session goes on.
  ASSERT_TRUE(peer.send(proto::encode(webhook(2, "/small"))));
  auto second = peer.receive();
  ASSERT_TRUE(second) << qz->err();
  EXPECT_EQ(second->ID, 2);
  EXPECT_EQ(second->Status, 201);
  EXPECT_EQ(qz->err(), "");
}

TEST_F(Listen, HeaderValuesOf64KiBAndMoreReachTheLocalServerWhole) {
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port());
  auto request = webhook(7, "/big");
  const std::map<std::string, size_t> sizes = {
      {"x-edge", 65'533}, {"x-past-edge", 65'536}, {"x-big", 70 * 1024}, {"x-huge", 300'000}};
  for (const auto& [name, size] : sizes) request.Headers[name] = {std::string(size, 'v')};
  request.Body = "body";
  ASSERT_TRUE(peer.send(proto::encode(request)));
  auto answer = peer.receive();
  ASSERT_TRUE(answer) << peer.readError.message() << qz->err();
  EXPECT_EQ(answer->Error, "");
  EXPECT_EQ(answer->Status, 200);
  auto received = local.requests();
  ASSERT_EQ(received.size(), 1u);
  for (const auto& [name, size] : sizes) {
    auto it = received[0].headers.find(name);
    ASSERT_NE(it, received[0].headers.end()) << name;
    EXPECT_EQ(it->second, std::string(size, 'v')) << name;
  }
  EXPECT_EQ(received[0].body, "body");
}

TEST_F(Listen, WebhookThatCannotBeSentLocallyIsAnsweredWithAnError) {
  struct Case {
    std::string name;
    proto::Message request;
    std::string error;
  };
  auto with = [](std::function<void(proto::Message&)> edit) {
    auto m = webhook(7, "/x");
    edit(m);
    return m;
  };
  const Case cases[] = {
      {"line break in a value", with([](auto& m) { m.Headers["X-Forge"] = {"a\r\nX-Forged: 1"}; }),
       "invalid header field value for \"X-Forge\""},
      {"control byte in a value", with([](auto& m) { m.Headers["X-Bell"] = {"a\x07z"}; }),
       "invalid header field value for \"X-Bell\""},
      {"space in a name", with([](auto& m) { m.Headers["Bad Name"] = {"v"}; }),
       "invalid header field name \"Bad Name\""},
      {"method that is not a token", with([](auto& m) { m.Method = "GET /x"; }),
       "invalid method \"GET /x\""},
      {"TRACE with a body", with([](auto& m) {
         m.Method = "TRACE";
         m.Body = "b";
       }),
       "invalid request: a TRACE request cannot carry a body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
    TunnelPeer peer;
    auto qz = startListenTo(peer, local.port());
    ASSERT_TRUE(peer.send(proto::encode(c.request)));
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << peer.readError.message() << qz->err();
    EXPECT_EQ(answer->ID, 7);
    EXPECT_EQ(answer->Status, 0);
    EXPECT_EQ(answer->Error, c.error);
    EXPECT_TRUE(qz->waitForOut("error  " + answer->Error + "\n")) << qz->out();
    EXPECT_TRUE(local.requests().empty());
  }
}

TEST_F(Listen, ConnectionThatSwitchedProtocolsIsNeverReused) {
  ScriptedServer local([](const ReceivedRequest& r) {
    if (r.target == "/switch") {
      // The connection now speaks something else, and stays open.
      return Reply{
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n",
          true};
    }
    return Reply::http(200, "OK", "fresh connection");
  });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port());
  ASSERT_TRUE(peer.send(proto::encode(webhook(1, "/switch"))));
  auto switched = peer.receive();
  ASSERT_TRUE(switched) << qz->err();
  EXPECT_EQ(switched->Status, 101);
  ASSERT_TRUE(peer.send(proto::encode(webhook(2, "/next"))));
  auto next = peer.receive();
  ASSERT_TRUE(next) << qz->err();
  EXPECT_EQ(next->Error, "");
  EXPECT_EQ(next->Status, 200);
  EXPECT_EQ(next->RespBody, "fresh connection");
}

TEST_F(Listen, AnAnswerCutShortIsAFailedDeliveryOneCutAtTheLimitIsNot) {
  const std::string declared = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n1234567";
  ScriptedServer local([&](const ReceivedRequest& r) -> Reply {
    if (r.target == "/length") return Reply{declared};
    if (r.target == "/chunked") {
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"};
    }
    if (r.target == "/stalls") return Reply{declared, true};
    if (r.target == "/long") return Reply::http(200, "OK", std::string(100'000, 'b'));
    return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close"};
  });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port(), {{"QZ_TEST_EXCHANGE_TIMEOUT_MS", "1000"}});
  struct Case {
    std::string path;
    std::string error;  // "" for an answer that stands
    size_t kept;
  };
  const Case cases[] = {
      {"/length",
       "the local server closed the connection after 7 of 1000 bytes of the answer's body", 0},
      {"/chunked",
       "the local server closed the connection after 5 bytes of the answer's chunked body", 0},
      {"/stalls", "local request timed out after 1s", 0},
      {"/long", "", 65'536},
      {"/no-length", "", 15},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = deliver(peer, *qz, ++id, c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ID, id);
    EXPECT_EQ(answer->Error, c.error);
    EXPECT_EQ(answer->Status, c.error.empty() ? 200 : 0);
    EXPECT_EQ(answer->RespBody.size(), c.kept);
    if (!c.error.empty()) {
      EXPECT_TRUE(answer->RespHeader.empty());
      EXPECT_TRUE(qz->waitForOut("error  " + c.error + "\n")) << qz->out();
    }
  }
}

TEST_F(Listen, AKeptAliveConnectionTheServerClosedIsTriedOnceMoreOnANewOne) {
  ScriptedServer local([](const ReceivedRequest& r) -> Reply {
    Reply unanswered{""};
    if (r.target == "/closed" && r.connection == 1) return unanswered;
    if (r.target == "/reset" && r.connection == 2) {
      unanswered.reset = true;
      return unanswered;
    }
    if (r.target == "/partial") return Reply{"HTTP/1.1 20"};  // an answer begun
    if (r.target == "/fresh") return unanswered;
    return Reply::keptAlive(200, "on " + std::to_string(r.connection));
  });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port());
  struct Case {
    std::string path;
    std::string error;  // "" when the answer came
    std::string body;
    std::vector<int> connections;  // that carried the webhook
  };
  const Case cases[] = {
      {"/first", "", "on 1", {1}},
      // The kept-alive connection ends when the webhook arrives: a new one carries it.
      {"/closed", "", "on 2", {1, 2}},
      {"/reset", "", "on 3", {2, 3}},
      // Never again after a byte of the answer, nor on a new connection.
      {"/partial", "reading the answer: partial message", "", {3}},
      {"/fresh", "reading the answer: end of stream", "", {4}},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = deliver(peer, *qz, ++id, c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Error, c.error);
    EXPECT_EQ(answer->RespBody, c.body);
    std::vector<int> carried;
    for (const auto& r : local.requests()) {
      if (r.target == c.path) carried.push_back(r.connection);
    }
    EXPECT_EQ(carried, c.connections);
  }
}

TEST_F(Listen, MessageOverTheReadLimitIsRefusedWithACloseFrame) {
  const size_t half = size_t{32} << 20;  // the limit is 64 MiB
  const std::pair<const char*, std::string> cases[] = {
      {"one frame", serverFrame(1, std::string(2 * half + 1, 'x'))},
      {"fragments each under the limit", serverFrame(1, std::string(half, 'x'), false) +
                                             serverFrame(9, "between") +
                                             serverFrame(0, std::string(half + 1, 'x'))},
  };
  for (const auto& [what, bytes] : cases) {
    TunnelPeer peer;
    auto qz = startListenTo(peer, unusedPort());
    peer.sendRawWhileReading(bytes);
    // The closing handshake completed: the service read 1009 and its answer reached qz.
    EXPECT_EQ(peer.readError, websocket::error::closed) << what << ": " << peer.readError.message();
    EXPECT_EQ(peer.closeReason().code, websocket::close_code::too_big) << what;
    EXPECT_TRUE(qz->waitForErr("connection lost; reconnecting in ")) << what << qz->err();
  }
}

TEST_F(Listen, FramesOfEveryShapeAreReadInOneWrite) {
  ScriptedServer local([](const ReceivedRequest& r) {
    return Reply::http(200, "OK", r.target + " " + std::to_string(r.body.size()));
  });
  TunnelPeer peer;
  auto qz = startListenTo(peer, local.port());
  // A message in three fragments with a ping and an empty fragment among them, then a whole
  // one, then one whose fragments split a character, all in one write.
  std::string first = proto::encode(webhook(1, "/fragmented"));
  std::string split = proto::encode(webhook(3, "/caf\xC3\xA9"));
  size_t within = split.find("\xA9");  // between the character's two bytes
  std::string bytes =
      serverFrame(1, first.substr(0, 10), false) + serverFrame(9, "are you there") +
      serverFrame(0, first.substr(10, 30), false) + serverFrame(0, "", false) +
      serverFrame(0, first.substr(40)) + serverFrame(1, proto::encode(webhook(2, "/whole"))) +
      serverFrame(1, split.substr(0, within), false) + serverFrame(0, split.substr(within));
  ASSERT_TRUE(peer.sendRaw(bytes));
  std::map<int64_t, std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto m = peer.receive();
    ASSERT_TRUE(m) << peer.readError.message() << qz->err();
    answers[m->ID] = m->RespBody;
  }
  EXPECT_EQ(answers[1], "/fragmented 0");
  EXPECT_EQ(answers[2], "/whole 0");
  EXPECT_EQ(answers[3], "/caf%C3%A9 0");
  EXPECT_EQ(peer.pongs, std::vector<std::string>{"are you there"});
  // Messages larger than one read, each in one frame: what of a message's rest arrives
  // before qz reads again is read straight into the message's own storage, which may end the
  // message. How the kernel cuts the rest into reads varies, so several messages go this way,
  // some of whose rest comes after a pause.
  for (int64_t id = 4; id < 12; ++id) {
    auto large = webhook(id, "/large");
    large.Body = std::string(id % 2 ? 50'000 : 1'000'000, 'L');
    std::string text = proto::encode(large);
    std::string frame("\x81\x7F", 2);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(text.size() >> shift);
    frame += text;
    ASSERT_TRUE(peer.sendRaw(frame.substr(0, 100)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(peer.sendRaw(frame.substr(100)));
    auto m = peer.receive();
    ASSERT_TRUE(m) << peer.readError.message() << qz->err();
    EXPECT_EQ(m->RespBody, "/large " + std::to_string(large.Body.size()));
  }
}

TEST_F(Listen, BrokenFramesAreAnsweredWithTheirCloseCode) {
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
  };
  const Case cases[] = {
      {"masked",
       std::string("\x81\x82"
                   "abcd"
                   "xy",
                   8),
       1002},
      {"extension bit", serverFrame(1, "{}", true, 0x40), 1002},
      {"unknown opcode", serverFrame(3, "{}"), 1002},
      {"continuation first", serverFrame(0, "{}"), 1002},
      {"new message mid-message", serverFrame(1, "{", false) + serverFrame(1, "}"), 1002},
      {"fragmented ping", serverFrame(9, "p", false), 1002},
      {"long ping", serverFrame(9, std::string(126, 'p')), 1002},
      {"16-bit length under 126", std::string("\x81\x7E\x00\x02{}", 6), 1002},
      {"text not UTF-8", serverFrame(1, "{\"type\":\"\xC3\"}"), 1007},
      {"not a message", serverFrame(1, "[]"), 1007},
  };
  for (const Case& c : cases) {
    TunnelPeer peer;
    auto qz = startListenTo(peer, unusedPort());
    ASSERT_TRUE(peer.sendRaw(c.bytes)) << c.what;
    EXPECT_FALSE(peer.receive()) << c.what;
    EXPECT_EQ(peer.readError, websocket::error::closed)
        << c.what << ": " << peer.readError.message();
    EXPECT_EQ(peer.closeReason().code, c.code) << c.what;
    EXPECT_TRUE(qz->waitForErr("connection lost; reconnecting in ")) << c.what << qz->err();
  }
}

TEST_F(Listen, TheServicesCloseIsAnsweredWithItsCode) {
  const std::pair<std::string, uint16_t> cases[] = {
      {serverFrame(8, ""), 0},                             // no code: none comes back
      {serverFrame(8, "\x03\xE9going away"), 1001},        // the code comes back
      {serverFrame(8, "\x03"), 1002},                      // half a code
      {serverFrame(8, std::string("\x03\xEC", 2)), 1002},  // 1004 is reserved
  };
  for (const auto& [bytes, code] : cases) {
    TunnelPeer peer;
    auto qz = startListenTo(peer, unusedPort());
    ASSERT_TRUE(peer.sendRaw(bytes));
    EXPECT_FALSE(peer.receive());
    EXPECT_EQ(peer.closeReason().code, code) << code;
    EXPECT_TRUE(qz->waitForErr("connection lost; reconnecting in ")) << qz->err();
  }
}

TEST_F(Listen, HandshakeAnswerMustProveTheServiceReadTheKey) {
  ScriptedServer fake([](const ReceivedRequest&) {
    return Reply{
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n",
        true};
  });
  auto o = listenOptions({"3000", "--quiet"});
  o.env["DUSKFERRY_SERVER"] = fake.url();
  Process qz(o);
  EXPECT_TRUE(qz.waitForErr("the WebSocket handshake was answered without a valid upgrade"))
      << qz.err();
  auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("sec-websocket-version"), "13");
  EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + kToken);
}

TEST_F(Listen, ServiceThatStopsReadingEndsTheSession) {
  startService({"--forward-timeout-ms", "3000"});
  if (IsSkipped()) return;
  std::string answer(60'000, 'a');
  ScriptedServer local([&](const ReceivedRequest&) { return Reply::http(200, "OK", answer); });
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--quiet"},
                        {{"QZ_TEST_WRITE_TIMEOUT_MS", "500"}});
  control(*dev, "fault", R"({"kind":"stall"})");
  // Enough answers to fill every buffer between the writer and the stalled reader.
  std::vector<std::future<HttpResponse>> senders;
  for (int i = 0; i < 200; ++i) {
    senders.push_back(std::async(std::launch::async, [&] { return sendWebhook(*dev, "/s"); }));
  }
  EXPECT_TRUE(qz->waitForErr("\xE2\x97\x8F connection lost; reconnecting in ", 30s)) << qz->err();
  for (auto& s : senders) s.get();
}

// Webhooks 1 to n sent through the peer in waves, each in one write, and their responses:
// every wave is answered before the next goes, so the local server is never flooded.
std::vector<proto::Message> sendInWaves(TunnelPeer& peer, int n) {
  constexpr int wave = 50;
  std::vector<proto::Message> responses;
  for (int first = 1; first <= n; first += wave) {
    std::string frames;
    const int last = std::min(n, first + wave - 1);
    for (int id = first; id <= last; ++id) {
      frames += serverFrame(1, proto::encode(webhook(id, "/hook")));
    }
    auto got = peer.sendRawAndReceive(frames, static_cast<size_t>(last - first + 1));
    const bool whole = got.size() == static_cast<size_t>(last - first + 1);
    responses.insert(responses.end(), got.begin(), got.end());
    if (!whole) break;
  }
  return responses;
}

// A reader that opened qz's standard output and never reads, as a paused pager does: the
// webhooks still reach the local server and are answered, the service's ping still is, and
// the stop signal still ends qz at once.
TEST_F(Listen, UnreadOutputHoldsUpNeitherDeliveriesNorPingsNorTheStop) {
  const int n = underWine() ? 300 : 3000;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::keptAlive(200, "ok"); });
  TunnelPeer peer;
  auto o =
      listenOptions({std::to_string(local.port()), "--host", "127.0.0.1", "--json", "--quiet"});
  o.env["DUSKFERRY_SERVER"] = peer.url();
  o.stdoutUnread = true;
  Process qz(o);
  ASSERT_TRUE(peer.accept()) << qz.err();

  auto responses = sendInWaves(peer, n);
  EXPECT_EQ(responses.size(), static_cast<size_t>(n)) << qz.err();
  EXPECT_EQ(std::count_if(responses.begin(), responses.end(),
                          [](const proto::Message& r) { return r.Status == 200; }),
            n);
  EXPECT_EQ(local.requests().size(), static_cast<size_t>(n));
  EXPECT_TRUE(peer.pingAnswered("still there?")) << peer.readError.message();

  // Under wine, qz.exe is stopped as a console program is: with Ctrl+C (wine turns SIGINT
  // into the console's Ctrl+C event).
  const auto stopped = std::chrono::steady_clock::now();
  qz.signal(underWine() ? SIGINT : SIGTERM);
  EXPECT_FALSE(peer.receive());  // the read answers qz's close
  auto r = qz.wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);  // it is meant to take under 1 s
}

// Lines that find the output's buffer full are dropped, and their count takes their place
// once the reader reads again: every line is on the output or in a count.
TEST_F(Listen, LinesBeyondTheOutputsBufferAreCountedWhenItDrains) {
  struct Case {
    bool json;       // the count then goes to standard error
    int otherLines;  // on standard output besides the deliveries: the connected lines
  };
  const int n = underWine() ? 200 : 1000;
  const std::regex noticeLine(
      "\xE2\x97\x8F (\\d+) lines? (were|was) dropped: the output was not read\n");
  std::vector<Case> cases = {{true, 0}, {false, 2}};
  if (underWine()) cases.resize(1);  // one start of qz.exe takes seconds there
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? "--json" : "lines for people");
    // Failed answers, so that --quiet (no upgrade check to the peer) still prints every line.
    ScriptedServer local([](const ReceivedRequest&) { return Reply::keptAlive(500, "no"); });
    TunnelPeer peer;
    std::vector<std::string> args = {std::to_string(local.port()), "--host", "127.0.0.1",
                                     "--quiet"};
    if (c.json) args.push_back("--json");
    auto o = listenOptions(args, {{"QZ_TEST_OUTPUT_BUFFER_BYTES", "8192"}});
    o.env["DUSKFERRY_SERVER"] = peer.url();
    o.stdoutUnread = true;
    Process qz(o);
    ASSERT_TRUE(peer.accept()) << qz.err();
    ASSERT_EQ(sendInWaves(peer, n).size(), static_cast<size_t>(n)) << qz.err();

    qz.readOut();
    uint64_t dropped = 0;
    size_t written = 0;
    ASSERT_TRUE(qz.waitFor([&](const std::string& out, const std::string& err) {
      std::smatch m;
      const std::string& where = c.json ? err : out;
      if (!std::regex_search(where, m, noticeLine)) return false;
      dropped = std::stoull(m[1]);
      written = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) - (c.json ? 0 : 1);
      return written + dropped == static_cast<size_t>(n + c.otherLines);
    })) << dropped
        << " dropped, " << written << " written\n"
        << qz.out() << qz.err();
    EXPECT_GT(dropped, 0u);
    if (c.json) {
      std::istringstream lines(qz.out());
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(json::parse(line)) << line;  // whole lines only
      }
    }
  }
}

// Short ping intervals stand in for the product's 15 s of silence and 10 s of waiting.
const std::map<std::string, std::string> kQuickPings = {{"QZ_TEST_PING_INTERVAL_MS", "300"},
                                                        {"QZ_TEST_PONG_TIMEOUT_MS", "300"}};

TEST_F(Listen, ServiceThatFallsSilentIsALostConnection) {
  // The service accepts the tunnel, then neither reads nor answers; the connection stays open.
  TunnelPeer peer;
  auto qz = startListenTo(peer, unusedPort(), kQuickPings);
  ASSERT_TRUE(qz->waitForErr("\n", 30s)) << qz->err();
  const std::string lost = qz->err();
  EXPECT_TRUE(std::regex_match(
      lost, std::regex(R"(^\xE2\x97\x8F connection lost; reconnecting in \d+(ms|s)\n$)")))
      << lost;
  // Before giving up qz sent one ping, masked and small: the peer refuses any other.
  EXPECT_FALSE(peer.receive());
  EXPECT_EQ(peer.pings, std::vector<std::string>{""}) << peer.readError.message();
  // It tries again, and the new session lives while the service answers.
  ASSERT_TRUE(peer.accept()) << qz->err();
  EXPECT_TRUE(peer.readUntilPings(4)) << qz->err();
  EXPECT_EQ(qz->err(), lost);
}

// The timer behind "tr" in /proc/net/tcp for a loopback connection between two ports, once
// it is the keep-alive timer ("2", sk_timer) and due within 30 s (the system default is two
// hours, and without keep-alive there is none); false when it never shows so.
bool keepAliveDueWithin30s(int localPort, int remotePort) {
  char want[32];
  std::snprintf(want, sizeof want, ":%04X 0100007F:%04X ", localPort, remotePort);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream table(readFileOr("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
      auto at = line.find(want);
      if (at == std::string::npos) continue;
      // "st tx_queue:rx_queue tr:when" follow the two addresses.
      std::istringstream fields(line.substr(at + std::strlen(want)));
      std::string state, queues, timer;
      fields >> state >> queues >> timer;
      if (timer.size() == 11 && timer.starts_with("02:") &&
          std::stoul(timer.substr(3), nullptr, 16) <= 30 * 100) {  // clock ticks
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);  // polling the kernel's table
  }
  return false;
}

TEST_F(Listen, QuietServiceThatAnswersPingsKeepsTheSession) {
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "still here"); });
  TunnelPeer peer;
  auto qz =
      startListenTo(peer, local.port(),
                    {{"QZ_TEST_PING_INTERVAL_MS", "100"}, {"QZ_TEST_PONG_TIMEOUT_MS", "300"}});
  // Nothing but pongs from the service for twenty intervals; the peer refuses a ping that is
  // unmasked or over 125 bytes.
  ASSERT_TRUE(peer.readUntilPings(20)) << peer.readError.message() << qz->err();
  EXPECT_EQ(qz->err(), "");
  EXPECT_TRUE(keepAliveDueWithin30s(peer.clientPort(), peer.port()));
  // The same session still delivers.
  ASSERT_TRUE(peer.send(proto::encode(webhook(1, "/after"))));
  auto answer = peer.receive();
  ASSERT_TRUE(answer) << peer.readError.message() << qz->err();
  EXPECT_EQ(answer->RespBody, "still here");
}

TEST_F(Listen, RefusalsStopListenForGood) {
  startService();
  if (IsSkipped()) return;
  struct Case {
    std::string setup;
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {"",
       {"3000", "--endpoint", "nosuch"},
       2,
       "error: no endpoint named \"nosuch\". See: qz endpoints\n"},
      {R"({"endpoint":"default","paused":true})", {"3000"}, 1, "error: "},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) control(*dev, "pause", c.setup);
    auto r = run(listenOptions(c.args));
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, Not(HasSubstr("reconnecting")));
  }
}

TEST_F(Listen, RefusalTextIsShownTerminalSafe) {
  ScriptedServer refusing([](const ReceivedRequest&) {
    return Reply::json(403, R"({"error":"endpoint paused\u001b]0;owned\u0007"})");
  });
  auto o = listenOptions({"3000", "--quiet"});
  o.env["DUSKFERRY_SERVER"] = refusing.url();
  auto r = run(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: endpoint paused\\x1b]0;owned\\x07\n");
}

TEST_F(Listen, PolicyCloseIsASignOut) {
  startService();
  if (IsSkipped()) return;
  auto qz = startListen({"3000"});
  control(*dev, "fault", R"({"kind":"close","code":1008,"reason":""})");
  auto r = qz->wait();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("error: disconnected by the server:  Run: qz login\n"));
}

TEST_F(Listen, CtrlCWhileWaitingExitsWithoutAnEmptyLine) {
  // A service that answers every handshake with 500 keeps listen reconnecting.
  ScriptedServer broken([](const ReceivedRequest&) { return Reply::http(500, "Oops", ""); });
  auto o = listenOptions({"3000"});
  o.env["DUSKFERRY_SERVER"] = broken.url();
  Process qz(o);
  // Interrupt during a wait long enough to be sure the signal lands inside it.
  for (int lines = 1; lines <= 6; ++lines) {
    ASSERT_TRUE(qz.waitFor([&](const std::string&, const std::string& err) {
      return std::count(err.begin(), err.end(), '\n') >= lines;
    }));
    std::string err = qz.err();
    std::string last = err.substr(err.rfind("in ", err.size() - 2));
    if (last.find("ms") == std::string::npos || last >= "in 500ms") break;
  }
  qz.signal(SIGINT);
  auto r = qz.wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("can't connect to " + broken.url()));
}

proto::Message webhookWithBody(int64_t id, const std::string& path, const std::string& body) {
  auto m = webhook(id, path);
  m.Body = body;
  return m;
}

TEST_F(Listen, HttpsTrustsTheSystemStoreAndKeepsConnectionsAlive) {
  TempDir dir;
  TestPKI pki(dir.path());
  ScriptedServer local(
      [](const ReceivedRequest& r) {
        // The last answer on a connection does not say so: the server just closes after it.
        if (r.target == "/last") return Reply::closing(200, "bye");
        return Reply::keptAlive(200, "tls " + r.target + " " + r.body);
      },
      {pki.issue("localhost", {"localhost"})});
  TunnelPeer peer;
  auto qz = startHttps(peer, local.port(), &pki, {"--quiet"});
  const std::string origin = "https://localhost:" + std::to_string(local.port());
  EXPECT_TRUE(qz->waitForOut("\xE2\x86\x92 " + origin + "\n")) << qz->out();

  const std::vector<std::string> paths = {"/a", "/b", "/last", "/c", "/d"};
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(
        peer.send(proto::encode(webhookWithBody(int64_t(i + 1), paths[i], "n" + paths[i]))));
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << peer.readError.message() << qz->err();
    EXPECT_EQ(answer->Error, "") << paths[i];
    EXPECT_EQ(answer->Status, 200);
    EXPECT_EQ(answer->RespBody, paths[i] == "/last" ? "bye" : "tls " + paths[i] + " n" + paths[i]);
    // The close follows the answer: the next webhook comes once the server has closed, as
    // it would after any pause, so that the check before reuse can see it.
    if (paths[i] == "/last") {
      ASSERT_TRUE(local.waitForClosed(1));
    }
  }
  // One connection until the server closed it; the next webhook went on a new one.
  auto received = local.requests();
  ASSERT_EQ(received.size(), paths.size());
  const int connections[] = {1, 1, 1, 2, 2};
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(received[i].target, paths[i]);
    EXPECT_EQ(received[i].connection, connections[i]) << paths[i];
    EXPECT_EQ(received[i].headers.at("host"), "localhost:" + std::to_string(local.port()));
    EXPECT_EQ(received[i].body, "n" + paths[i]);
  }
  EXPECT_EQ(qz->err(), "");
}

TEST_F(Listen, HttpsCertificatesThatDoNotVerifyFailTheirDeliveryOnly) {
  TempDir dir, otherDir;
  TestPKI pki(dir.path()), unknown(otherDir.path());
  // Each connection meets the next server; the last one is sound.
  ScriptedServer local(
      [](const ReceivedRequest&) { return Reply::keptAlive(200, "sound"); },
      {pki.issue("self", {"localhost"}, true), unknown.issue("unknown", {"localhost"}),
       pki.issue("elsewhere", {"elsewhere.test"}),
       pki.issue("expired", {"localhost"}, false, -48h, -24h),
       ServerCert{},  // plain HTTP on the port
       pki.issue("sound", {"localhost"})});
  TunnelPeer peer;
  auto qz = startHttps(peer, local.port(), &pki, {"--quiet"});
  const std::string at = "localhost:" + std::to_string(local.port());
  const std::string failed = "TLS handshake with " + at + " failed: ";
  const std::string errors[] = {
      failed + "its certificate is self-signed and not trusted",
      failed + "its certificate is signed by an unknown authority",
      failed + "its certificate is not valid for localhost",
      failed + "its certificate has expired",
      "the local server on " + at +
          " does not speak TLS (a plain HTTP server? then leave out --https)",
      "",
  };
  for (int64_t id = 1; id <= 6; ++id) {
    const std::string& want = errors[id - 1];
    ASSERT_TRUE(peer.send(proto::encode(webhook(id, "/x"))));
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << peer.readError.message() << qz->err();
    EXPECT_EQ(answer->ID, id);
    EXPECT_EQ(answer->Error, want);
    EXPECT_EQ(answer->Status, want.empty() ? 200 : 0);
    if (!want.empty()) {
      EXPECT_TRUE(qz->waitForOut("error  " + want + "\n")) << qz->out();
    }
  }
  EXPECT_TRUE(local.requests().size() == 1u);

  // --skip-verify takes any certificate, and says so once.
  TunnelPeer peer2;
  ScriptedServer selfSigned([](const ReceivedRequest&) { return Reply::keptAlive(201, "any"); },
                            {pki.issue("self2", {"elsewhere.test"}, true)});
  auto skipping = startHttps(peer2, selfSigned.port(), nullptr, {"--skip-verify", "--quiet"});
  ASSERT_TRUE(peer2.send(proto::encode(webhook(9, "/y"))));
  auto answer = peer2.receive();
  ASSERT_TRUE(answer) << peer2.readError.message() << skipping->err();
  EXPECT_EQ(answer->Error, "");
  EXPECT_EQ(answer->Status, 201);
  EXPECT_EQ(skipping->err(),
            "\xE2\x97\x8F --skip-verify: certificates of the local server are not checked\n");
}

TEST_F(Listen, JsonPutsOnlyDeliveriesOnStandardOutput) {
  startService({"--forward-timeout-ms", "5000"});
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest& r) {
    if (r.target.starts_with("/hang")) return Reply{"", true};
    if (r.target.starts_with("/teapot")) return Reply::json(418, "{}");
    return Reply::http(200, "OK", "ok");
  });
  auto o = listenOptions({std::to_string(local.port()), "--host", "127.0.0.1", "--json"},
                         {{"QZ_TEST_EXCHANGE_TIMEOUT_MS", "500"}});
  auto connectedTimes = [](int n) {
    return [n](const std::string&, const std::string& err) {
      size_t count = 0;
      for (size_t at = 0; (at = err.find("Ctrl+C to stop.\n", at)) != std::string::npos; ++at) {
        ++count;
      }
      return count >= size_t(n);
    };
  };
  Process qz(o);
  ASSERT_TRUE(qz.waitFor(connectedTimes(1))) << qz.err();
  control(*dev, "wait", R"({"listening":true,"timeout_ms":10000})");

  const std::string event = "evt.\x1b[31m<\"x\">\xC3\xA9";
  EXPECT_EQ(
      sendWebhook(*dev, "/ok%20here?a=1&b=%2F", R"({"type":"evt.\u001b[31m<\"x\">é"})").status,
      200);
  EXPECT_EQ(sendWebhook(*dev, "/teapot").status, 418);
  sendWebhook(*dev, "/hang");
  // Across a reconnect, standard output still carries nothing but deliveries.
  control(*dev, "fault", R"({"kind":"drop"})");
  ASSERT_TRUE(qz.waitFor(connectedTimes(2))) << qz.err();
  control(*dev, "wait", R"({"listening":true,"timeout_ms":10000})");
  HttpRequest replay;
  replay.method = "POST";
  replay.url = dev->url() + "/api/requests/1/replay";
  replay.headers = {{"Authorization", std::string("Bearer ") + kToken},
                    {"Content-Type", "application/json"}};
  replay.body = "{}";
  auto replayed = httpDo(kSender, replay);
  ASSERT_TRUE(replayed) << replayed.error().msg;
  ASSERT_EQ(replayed->status, 200) << replayed->body;
  int64_t replayID = 0;
  auto replayAnswer = json::parse(replayed->body);
  ASSERT_TRUE(replayAnswer);
  json::Reader(*replayAnswer, "replay").field("replay_id", replayID);
  ASSERT_NE(replayID, 0);
  ASSERT_TRUE(qz.waitFor([](const std::string& out, const std::string&) {
    return std::count(out.begin(), out.end(), '\n') >= 4;
  })) << qz.out();
  qz.signal(SIGINT);
  auto r = qz.wait();
  EXPECT_EQ(r.exitCode, 0);

  // Whole lines of JSON only, with line feeds alone, every field in its place.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  std::vector<json::Object> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    auto v = json::parse(r.out.substr(at, end - at));
    ASSERT_TRUE(v && v->is_object()) << r.out.substr(at, end - at);
    std::vector<std::string> keys;
    for (const auto& [k, value] : v->as_object()) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "replay_id", "method", "path", "event",
                                              "status", "duration_ms", "error"}));
    EXPECT_TRUE(
        std::regex_match(std::string(v->as_object().at("time").as_string()),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << v->as_object().at("time");
    lines.push_back(v->as_object());
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  auto str = [](const json::Object& o, const char* k) {
    return o.at(k).is_null() ? std::string("null") : std::string(o.at(k).as_string());
  };
  // Deliveries finish in the order sent here, the hung one at its time limit.
  const json::Object& ok = lines[0];
  EXPECT_EQ(ok.at("id").as_int64(), 1);
  EXPECT_TRUE(ok.at("replay_id").is_null());
  EXPECT_EQ(str(ok, "method"), "POST");
  EXPECT_EQ(str(ok, "path"), "/ok%20here?a=1&b=%2F");
  EXPECT_EQ(str(ok, "event"), event);
  EXPECT_EQ(ok.at("status").as_int64(), 200);
  EXPECT_TRUE(ok.at("error").is_null());
  EXPECT_GE(ok.at("duration_ms").as_int64(), 0);
  EXPECT_EQ(lines[1].at("status").as_int64(), 418);
  EXPECT_EQ(str(lines[1], "path"), "/teapot");
  EXPECT_TRUE(lines[1].at("event").is_null());
  EXPECT_EQ(str(lines[2], "path"), "/hang");
  EXPECT_TRUE(lines[2].at("status").is_null());
  EXPECT_EQ(str(lines[2], "error"), "local request timed out after 500ms");
  EXPECT_GE(lines[2].at("duration_ms").as_int64(), 500);
  EXPECT_EQ(lines[3].at("id").as_int64(), 1);
  EXPECT_EQ(lines[3].at("replay_id").as_int64(), replayID);
  EXPECT_EQ(str(lines[3], "path"), "/ok%20here?a=1&b=%2F");
  EXPECT_EQ(lines[3].at("status").as_int64(), 200);

  // The rest went to standard error: both sessions, the reconnect, the end of the run.
  EXPECT_THAT(r.err, HasSubstr(" connected  " + dev->url() + "/h/default"));
  EXPECT_THAT(r.err, HasSubstr("connection lost; reconnecting in "));
  EXPECT_TRUE(r.err.ends_with("Ctrl+C to stop.\n\n")) << r.err;
}

// Connection attempts to address:port go unanswered, as they do to a host that drops them:
// the queue of connections waiting to be accepted is full, and nothing accepts. It stands in
// for what Windows makes of a refused connection, which it tries again for about two seconds
// before it gives up.
class SilentPort {
 public:
  SilentPort(const std::string& address, unsigned short port) : acceptor_(io_), filler_(io_) {
    tcp::endpoint e(boost::asio::ip::make_address(address), port);
    acceptor_.open(e.protocol());
    acceptor_.bind(e);
    acceptor_.listen(0);
    filler_.connect(e);
  }

  // Whether a connection attempt there is still unanswered after a while.
  bool silent() {
    tcp::socket probe(io_);
    ErrorCode result = boost::asio::error::would_block;
    probe.async_connect(acceptor_.local_endpoint(), [&](ErrorCode ec) { result = ec; });
    io_.restart();
    io_.run_for(300ms);
    return result == boost::asio::error::would_block;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

bool haveIPv6Loopback() {
  boost::asio::io_context io;
  tcp::acceptor a(io);
  ErrorCode ec;
  tcp::endpoint e(boost::asio::ip::address_v6::loopback(), 0);
  a.open(e.protocol(), ec);
  if (!ec) a.bind(e, ec);
  return !ec;
}

// "localhost" stands for both loopback addresses, IPv6 first, as on Windows. A local server
// that closes the connection after each answer makes every webhook connect anew; with the
// other address silent, only the first of them waits the attempt delay before the server's
// address is tried, and the rest go straight to the address that answered. The tunnel's own
// dial to a "localhost" service gets past a silent ::1 the same way.
TEST_F(Listen, LocalhostIsFoundQuicklyOnEitherLoopbackAddress) {
  constexpr int kWebhooks = 20;
  constexpr int64_t kAttemptDelayMS = 250;
  struct Case {
    std::string server;
    std::string silent;  // empty: nothing there, connecting is refused
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
  const bool ipv6 = haveIPv6Loopback();
  for (const auto& c : cases) {
    std::string name =
        "server on " + c.server + (c.silent.empty() ? "" : ", " + c.silent + " silent");
    if (!ipv6 && (c.server == "::1" || c.silent == "::1")) {
      std::cout << "[ SKIPPED  ] " << name << ": this machine has no IPv6 loopback\n";
      continue;
    }
    ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); }, {},
                         c.server);
    std::optional<SilentPort> silent;
    if (!c.silent.empty()) {
      silent.emplace(c.silent, local.port());
      ASSERT_TRUE(silent->silent()) << "this system answers connection attempts to a full queue";
    }
    TunnelPeer peer;
    std::optional<SilentPort> silentPeer;
    if (ipv6) silentPeer.emplace("::1", peer.port());
    auto o = listenOptions({std::to_string(local.port()), "--host", "localhost", "--quiet"});
    o.env["DUSKFERRY_SERVER"] = "http://localhost:" + std::to_string(peer.port());
    Process qz(o);
    ASSERT_TRUE(peer.accept()) << name << qz.err();

    std::vector<int64_t> took;  // each delivery's own figure, in milliseconds
    std::vector<double> roundTrips;
    for (int i = 1; i <= kWebhooks; ++i) {
      auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(peer.send(proto::encode(webhook(i, "/hook"))));
      auto answer = peer.receive();
      ASSERT_TRUE(answer) << name << peer.readError.message() << qz.err();
      roundTrips.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
      EXPECT_EQ(answer->ID, i);
      EXPECT_EQ(answer->Status, 200) << name << ": " << answer->Error;
      took.push_back(answer->DurationMS);
    }
    EXPECT_EQ(local.requests().size(), size_t(kWebhooks)) << name;
    // ::1 comes first: with it silent, the first connection waits for the attempt delay.
    if (c.silent == "::1") {
      EXPECT_GE(took[0], kAttemptDelayMS) << name;
    }
    // Were the answering address not tried first, every delivery would wait as long; a busy
    // machine may stretch a few.
    auto slow = std::count_if(took.begin() + 1, took.end(),
                              [&](int64_t ms) { return ms >= kAttemptDelayMS; });
    EXPECT_LT(slow, kWebhooks / 2) << name;

    std::vector<double> rest(roundTrips.begin() + 1, roundTrips.end());
    std::sort(rest.begin(), rest.end());
    std::printf("localhost, %s: first delivery %.1f ms, then median %.1f ms, max %.1f ms (%d)\n",
                name.c_str(), roundTrips[0], rest[rest.size() / 2], rest.back(), kWebhooks - 1);
  }
}

// ---- catching up on what arrived while no client listened ----

// The id devservice gave a webhook that reached it with no client connected.
int64_t storedID(const HttpResponse& answer) {
  auto v = json::parse(answer.body);
  int64_t id = 0;
  if (v) json::Reader(*v, "stored").field("id", id);
  EXPECT_GT(id, 0) << answer.body;
  return id;
}

// A webhook stored while nothing listens; its id.
int64_t storeWebhook(const DevService& dev, const std::string& path) {
  return storedID(sendWebhook(dev, path, "{\"type\":\"t\"}"));
}

// The paths the local server received, in order.
std::vector<std::string> targets(ScriptedServer& local) {
  std::vector<std::string> out;
  for (const auto& r : local.requests()) out.push_back(r.target);
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Listen, CatchUpReplaysWhatArrivedWhileNoClientListenedOldestFirst) {
  startService({"--allow-private-targets"});
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  int64_t old = storeWebhook(*dev, "/old");
  control(*dev, "backdate", "{\"id\":" + std::to_string(old) + ",\"ms\":7200000}");
  storeWebhook(*dev, "/first");
  storeWebhook(*dev, "/second");
  // Delivered by a replay to a URL: its latest outcome has a status.
  Common c{dev->url(), kToken};
  replayEdits toLocal;
  toLocal.Target = "url";
  toLocal.URL = local.url();
  auto delivered = replayStored(c, storeWebhook(*dev, "/delivered"), toLocal);
  ASSERT_TRUE(delivered && delivered->Status == 200) << (delivered ? delivered->Error : "");
  storeWebhook(*dev, "/third");

  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--catch-up", "1h"});
  ASSERT_TRUE(qz->waitFor([](const std::string& out, const std::string&) {
    return count(out, " replay\n") == 3;
  })) << qz->out()
      << qz->err();
  EXPECT_EQ(targets(local),
            (std::vector<std::string>{"/delivered", "/first", "/second", "/third"}));
  std::string out = qz->out();
  const std::string line = "\u25CF catching up: 3 webhooks received while no client listened\n";
  ASSERT_THAT(out, HasSubstr(line));
  EXPECT_LT(out.find("Ctrl+C to stop.\n"), out.find(line));
  EXPECT_LT(out.find(line), out.find(" replay\n"));
  qz->signal(SIGINT);
  auto result = qz->wait(10s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(Listen, CatchUpAfterAReconnectTakesWhatArrivedMeanwhile) {
  startService();
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--catch-up", "all"});
  EXPECT_EQ(sendWebhook(*dev, "/live").body, "ok");
  // The next handshake is held, so that a webhook surely arrives between the sessions.
  control(*dev, "delay", R"({"ms":1500,"prefix":"/api/cli/connect"})");
  control(*dev, "fault", R"({"kind":"drop"})");
  control(*dev, "wait", R"({"listening":false,"timeout_ms":10000})");
  storeWebhook(*dev, "/meanwhile");
  ASSERT_TRUE(qz->waitForOut(" replay\n")) << qz->out() << qz->err();
  EXPECT_EQ(targets(local), (std::vector<std::string>{"/live", "/meanwhile"}));
  std::string out = qz->out();
  // Nothing was due when the first session began.
  EXPECT_EQ(count(out, "catching up"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("\u25CF catching up: 1 webhook received while no client listened\n"));
  EXPECT_EQ(count(out, "connected  "), 2u);
}

TEST_F(Listen, CatchUpFailuresAreOneLineEachAndListenGoesOn) {
  struct Case {
    std::string prefix;  // of the REST paths that fail
    bool listing;        // the listing fails, else each replay
  };
  const Case cases[] = {{"/api/requests", true}, {"/api/requests/", false}};
  for (const auto& c : cases) {
    startService();
    if (IsSkipped()) return;
    ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
    std::string want = c.listing ? "\u25CF can't catch up: down for maintenance\n" : "";
    for (const char* path : {"/missed", "/missed-too"}) {
      const int64_t id = storeWebhook(*dev, path);
      if (!c.listing) {
        want +=
            "\u25CF can't catch up on request #" + std::to_string(id) + ": down for maintenance\n";
      }
    }
    control(*dev, "refuse",
            R"({"status":503,"reason":"down for maintenance","prefix":")" + c.prefix + "\"}");
    auto qz =
        startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--catch-up", "10m"});
    ASSERT_TRUE(qz->waitForErr(want)) << qz->err();
    EXPECT_EQ(sendWebhook(*dev, "/live").body, "ok");
    EXPECT_EQ(targets(local), std::vector<std::string>{"/live"});
    qz->signal(SIGINT);
    auto result = qz->wait(10s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, want) << c.prefix;
  }
}

TEST_F(Listen, CtrlCEndsACatchUpUnderWay) {
  startService();
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  storeWebhook(*dev, "/missed");
  // The listing would hold the catch-up for longer than the run may take to stop.
  control(*dev, "delay", R"({"ms":60000,"prefix":"/api/requests"})");
  auto qz = startListen({std::to_string(local.port()), "--host", "127.0.0.1", "--catch-up", "1h"});
  qz->signal(SIGINT);
  auto result = qz->wait(15s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(local.requests().empty());
}

TEST_F(Listen, CatchUpListingIsReadInPagesAndStopsAtTheWindow) {
  startService({"--allow-private-targets"});
  if (IsSkipped()) return;
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); });
  Common c{dev->url(), kToken};
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(storeWebhook(*dev, "/" + std::to_string(i)));
  // ids[1] is older than the window, so ids[0] is never looked at, though it is not.
  control(*dev, "backdate", "{\"id\":" + std::to_string(ids[1]) + ",\"ms\":7200000}");
  replayEdits toLocal;
  toLocal.Target = "url";
  toLocal.URL = local.url();
  ASSERT_TRUE(replayStored(c, ids[3], toLocal));
  const auto hourAgo = WallClock::now() - std::chrono::hours(1);
  for (int64_t pageSize : {1, 2, 200}) {
    auto due = undeliveredSince(c, "default", hourAgo, pageSize);
    ASSERT_TRUE(due) << due.error().msg;
    EXPECT_EQ(*due, (std::vector<int64_t>{ids[2], ids[4], ids[5]})) << pageSize;
    auto all = undeliveredSince(c, "", std::nullopt, pageSize);
    ASSERT_TRUE(all) << all.error().msg;
    EXPECT_EQ(*all, (std::vector<int64_t>{ids[0], ids[1], ids[2], ids[4], ids[5]})) << pageSize;
  }
}

}  // namespace
}  // namespace qz::testing

namespace qz::testing {
namespace {

TEST_F(Listen, HostMustBeAHostNameAlone) {
  struct Case {
    std::string host;
    std::string err;
    bool underWine = false;  // also with qz.exe, whose address parser is Windows'
  };
  const Case cases[] = {
      {"localhost:3000",
       "error: --host \"localhost:3000\" is not a host name: give the port as qz listen's "
       "argument\n"},
      {"[::1]:3000",
       "error: --host \"[::1]:3000\" is not a host name: give the port as qz listen's "
       "argument\n",
       true},
      {"http://localhost",
       "error: --host \"http://localhost\" is not a host name: leave out the scheme (--https "
       "forwards over HTTPS)\n",
       true},
      {"https://example.test:8443/x",
       "error: --host \"https://example.test:8443/x\" is not a host name: leave out the scheme "
       "(--https forwards over HTTPS)\n"},
      {"localhost/hooks",
       "error: --host \"localhost/hooks\" is not a host name: give the path with --path\n"},
      {"localhost?x=1",
       "error: --host \"localhost?x=1\" is not a host name: give the path with --path\n"},
      {"", "error: --host \"\" is not a host name\n"},
      {"user@localhost", "error: --host \"user@localhost\" is not a host name\n"},
      {"[localhost]", "error: --host \"[localhost]\" is not a host name\n"},
      {"local host", "error: --host \"local host\" is not a host name\n"},
  };
  for (const auto& c : cases) {
    if (underWine() && !c.underWine) continue;
    auto r = run(listenOptions({"3000", "--host", c.host}));
    EXPECT_EQ(r.exitCode, 1) << c.host;
    EXPECT_EQ(r.err, c.err) << c.host;
    EXPECT_EQ(r.out, "") << c.host;
  }
}

TEST_F(Listen, IPv6HostIsTakenWithOrWithoutBrackets) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  ScriptedServer local([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok"); }, {},
                       "::1");
  const std::string hostPort = "[::1]:" + std::to_string(local.port());
  std::vector<std::string> hosts = {"[::1]", "::1"};
  if (underWine()) hosts.pop_back();  // the bare form went through already; keep the run short
  for (const auto& host : hosts) {
    TunnelPeer peer;
    auto o = listenOptions({std::to_string(local.port()), "--host", host, "--quiet"});
    o.env["DUSKFERRY_SERVER"] = peer.url();
    Process qz(o);
    ASSERT_TRUE(peer.accept()) << host << qz.err();
    ASSERT_TRUE(qz.waitForOut("http://" + hostPort + "\n")) << host << qz.out() << qz.err();
    ASSERT_TRUE(peer.send(proto::encode(webhook(1, "/hook"))));
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << host << qz.err();
    EXPECT_EQ(answer->Status, 200) << host << ": " << answer->Error;
  }
  auto received = local.requests();
  ASSERT_EQ(received.size(), hosts.size());
  for (const auto& r : received) EXPECT_EQ(r.headers.at("host"), hostPort);
}

}  // namespace
}  // namespace qz::testing
