// A soak of `qz listen`: devservice -> tunnel -> qz listen -> a local HTTP server, for many
// webhooks of random sizes (some binary), with a mix of local answers (statuses 2xx-5xx, slow,
// refused, closed mid-answer, 101, huge headers, chunked) and tunnel faults injected every few
// seconds (drop, 1007, a stalled reader, an oversize message). At the end it checks that every
// webhook that reached the local server has one recorded outcome and arrived once (twice when
// a reset on a kept-alive connection sent it again on a new one), that an answer closed in the
// middle of its body is an error, that qz's memory and open files stayed flat (its resident
// memory after warm-up and at the end may differ by at most 8 MB), and that qz is still alive;
// it prints the figures and exits 1 when a check fails. Run:
//   listen_soak [--webhooks N] [--senders K] [--fault-every-ms M] [--seed S] [--qz path]
//               [--wine]
// --wine: only under wine (QZ_TEST_QZ_EXE names qz.exe); skipped (exit 77) otherwise. Under
// wine qz.exe is a Linux process whose resident set is its working set.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "sha256.hpp"
#include "support.hpp"
#include "text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace qz::testing;

namespace {

constexpr const char* kToken = "soak-token";
constexpr size_t kBigHeader = 70 * 1024;  // over the 64 KiB that header fields once had
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 64 << 20;
constexpr double kAllowedGrowthMB = 8;

// A decimal number and nothing else.
std::optional<int64_t> parseNumber(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------------------------
// What each webhook is and how the local server answers it, drawn from the seed and the id, so
// the sender and the local server agree without talking.

enum class Answer { plain, slow, chunked, bigBody, midClose, refuse, upgrade, bigHeader };
constexpr const char* kAnswerNames[] = {"plain",     "slow",   "chunked", "big-body",
                                        "mid-close", "refuse", "101",     "huge-header"};
// Per 10,000 webhooks. Answers that end a session (so far, huge headers) stay rare: each
// reconnection costs a backoff of up to 30 s.
constexpr int kAnswerWeights[] = {6280, 800, 800, 600, 500, 500, 500, 20};

struct Plan {
  int64_t id = 0;
  Answer answer = Answer::plain;
  int status = 200;
  size_t bodySize = 0;
  bool binary = false;
  // Replayed through the tunnel once it was answered; the replay may carry a header value
  // over 64 KiB (which no webhook can: the service's HTTP parser stops at 64 KiB a field).
  bool replay = false;
  bool bigReplayHeader = false;
  int slowMS = 0;
};

Plan planFor(uint64_t seed, int64_t id) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(id));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  Plan p;
  p.id = id;
  int w = pick(10000);
  for (size_t i = 0; i < std::size(kAnswerWeights); ++i) {
    if (w < kAnswerWeights[i]) {
      p.answer = static_cast<Answer>(i);
      break;
    }
    w -= kAnswerWeights[i];
  }
  static constexpr int kStatuses[] = {200, 200, 200, 201, 202, 204, 301, 302,
                                      400, 404, 409, 422, 429, 500, 502, 503};
  p.status = kStatuses[pick(std::size(kStatuses))];
  // Mostly small bodies, a tail up to 1 MiB.
  const int size = pick(100);
  if (size < 85) {
    p.bodySize = static_cast<size_t>(pick(2048));
  } else if (size < 99) {
    p.bodySize = 2048 + static_cast<size_t>(pick(62 * 1024));
  } else {
    p.bodySize = 64 * 1024 + static_cast<size_t>(pick(960 * 1024 + 1));
  }
  p.binary = pick(4) == 0;
  p.replay = pick(100) == 0;
  p.bigReplayHeader = p.replay && pick(3) == 0;
  p.slowMS = 200 + pick(1800);
  return p;
}

std::string bodyFor(const Plan& p) {
  std::string body;
  body.reserve(p.bodySize);
  uint64_t x = static_cast<uint64_t>(p.id) * 0x2545F4914F6CDD1Dull + 1;
  while (body.size() < p.bodySize) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto byte = static_cast<unsigned char>(x >> 32);
    body += p.binary ? static_cast<char>(byte) : static_cast<char>('a' + byte % 26);
  }
  return body;
}

std::string soakPath(int64_t id) {
  return "/soak/" + std::to_string(id);
}

// ---------------------------------------------------------------------------------------------
// The developer's server. It records what arrived and answers as the plan says.

struct Arrival {
  int count = 0;        // as a webhook
  int replays = 0;      // as a replay
  int badBody = 0;      // body differed from what the sender sent
  int lostHeader = 0;   // the large replay header was missing or cut
  int viaUpgraded = 0;  // sent on a connection the server had switched to another protocol
  int onReused = 0;     // as a webhook, on a connection that had carried one before
};

// A request as the local server read it. Parsed here rather than by an HTTP library, so header
// values of any size arrive as sent.
struct RawRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (qz::equalFold(n, name)) return v;
    }
    return "";
  }
};

// Parses the head (request line and header lines, without the blank line).
RawRequest parseHead(std::string_view head) {
  RawRequest r;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(qz::trimSpace(line.substr(colon + 1))));
  }
  return r;
}

class LocalServer {
 public:
  explicit LocalServer(uint64_t seed)
      : seed_(seed), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::map<int64_t, Arrival> arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // One request with a Content-Length body; nothing at the end of the stream or on bad input.
  static asio::awaitable<std::optional<RawRequest>> readRequest(tcp::socket& s, std::string& buf) {
    auto [ec, headEnd] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    RawRequest req = parseHead(std::string_view(buf).substr(0, headEnd - 2));
    buf.erase(0, headEnd);
    const std::string length = req.header("Content-Length");
    const auto want = parseNumber(length.empty() ? "0" : length);
    if (!want || *want < 0 || !req.header("Transfer-Encoding").empty()) co_return std::nullopt;
    const size_t size = static_cast<size_t>(*want);
    if (buf.size() < size) {
      auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                asio::transfer_exactly(size - buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (rec) co_return std::nullopt;
    }
    req.body = buf.substr(0, size);
    buf.erase(0, size);
    co_return req;
  }

  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    for (bool reused = false;; reused = true) {
      auto got = co_await readRequest(s, buf);
      if (!got) co_return;
      const RawRequest& req = *got;
      const auto id = parseNumber(req.header("X-Soak-Id"));
      if (!id) co_return;
      const Plan plan = planFor(seed_, *id);
      record(req, *id, reused);
      if (plan.answer == Answer::slow) {
        asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(plan.slowMS));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (plan.answer == Answer::refuse) {
        // A reset instead of an answer, as from a server that crashed on the request.
        boost::system::error_code ignored;
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        co_return;
      }
      auto [wec, m] = co_await asio::async_write(s, asio::buffer(answerFor(plan)),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      if (plan.answer == Answer::midClose) co_return;
      if (plan.answer == Answer::upgrade) {
        co_await watchUpgraded(s, buf);
        co_return;
      }
      if (qz::equalFold(req.header("Connection"), "close")) co_return;
    }
  }

  // After a 101 the connection speaks another protocol: an HTTP request on it means the client
  // put the connection back in its pool.
  asio::awaitable<void> watchUpgraded(tcp::socket& s, std::string& seen) {
    for (;;) {
      if (auto id = soakIdIn(seen)) {
        std::lock_guard lk(mu_);
        ++arrivals_[*id].viaUpgraded;
        co_return;  // close: the client sees its exchange fail rather than hang
      }
      char chunk[4096];
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      seen.append(chunk, n);
    }
  }

  static std::optional<int64_t> soakIdIn(const std::string& raw) {
    std::string lower = raw;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("x-soak-id:");
    if (at == std::string::npos) return std::nullopt;
    const auto end = lower.find("\r\n", at);
    if (end == std::string::npos) return std::nullopt;
    return parseNumber(qz::trimSpace(lower.substr(at + 10, end - at - 10)));
  }

  void record(const RawRequest& req, int64_t id, bool reused) {
    std::lock_guard lk(mu_);
    Arrival& a = arrivals_[id];
    const bool replayed = !req.header("X-Soak-Replay").empty();
    ++(replayed ? a.replays : a.count);
    if (!replayed && reused) ++a.onReused;
    if (qz::sha256Hex(req.body) != req.header("X-Soak-Sum")) ++a.badBody;
    if (!req.header("X-Soak-Big-Len").empty() && req.header("X-Soak-Big").size() != kBigHeader)
      ++a.lostHeader;
  }

  static std::string answerFor(const Plan& p) {
    const std::string id = std::to_string(p.id);
    std::string head =
        "HTTP/1.1 " + std::to_string(p.status) + " Soak\r\nX-Soak-Answer-For: " + id + "\r\n";
    if (p.status == 301 || p.status == 302) head += "Location: /elsewhere\r\n";
    const std::string body = p.status == 204 ? "" : "soak " + id + "\n";
    switch (p.answer) {
      case Answer::upgrade:
        return "HTTP/1.1 101 Switching Protocols\r\nX-Soak-Answer-For: " + id +
               "\r\nConnection: Upgrade\r\nUpgrade: soak\r\n\r\n";
      case Answer::chunked:
        if (p.status == 204) break;
        return head + "Transfer-Encoding: chunked\r\n\r\n5\r\nsoak \r\n" +
               qz::hex(static_cast<uint32_t>(id.size() + 1), 1) + "\r\n" + id + "\n\r\n0\r\n\r\n";
      case Answer::bigBody:
        if (p.status == 204) break;
        return head + "Content-Length: " + std::to_string(body.size() + 100000) + "\r\n\r\n" +
               body + std::string(100000, 'z');
      case Answer::midClose:
        return head + "Content-Length: " + std::to_string(body.size() + 5000) + "\r\n\r\n" + body;
      case Answer::bigHeader:
        head += "X-Soak-Huge: " + std::string(kBigHeader, 'h') + "\r\n";
        break;
      default:
        break;
    }
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  uint64_t seed_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::map<int64_t, Arrival> arrivals_;
};

// ---------------------------------------------------------------------------------------------
// Plain HTTP calls to devservice (senders and the control API).

class HttpConnection {
 public:
  explicit HttpConnection(int port) : port_(port) {}

  // One exchange, on a new connection when the last one is gone or idled long enough for the
  // server to drop it. Never retried: a second send could store the webhook twice.
  http::response<http::string_body> exchange(http::request<http::string_body>& req,
                                             boost::system::error_code& ec) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (socket_.is_open() && Clock::now() - lastUse_ > std::chrono::seconds(60)) closeSocket();
    if (!socket_.is_open()) {
      socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
      if (ec) return {};
      socket_.set_option(tcp::no_delay(true), ec);
      buf_.clear();
    }
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    try {
      http::write(socket_, req, ec);
      if (!ec) http::read(socket_, buf_, parser, ec);
    } catch (const std::exception& e) {
      // The parser's fields cannot hold a value of 64 KiB or more.
      ec = boost::system::errc::make_error_code(boost::system::errc::value_too_large);
    }
    lastUse_ = Clock::now();
    if (ec) {
      closeSocket();
      return {};
    }
    auto res = parser.release();
    if (!res.keep_alive() || res.result_int() == 101) closeSocket();
    return res;
  }

 private:
  void closeSocket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  int port_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buf_;
  Clock::time_point lastUse_ = Clock::now();
};

// A control API call; the answer's status and body (0 on a transport failure).
std::pair<int, std::string> control(int port, const std::string& op, const std::string& body) {
  HttpConnection c(port);
  http::request<http::string_body> req{body.empty() ? http::verb::get : http::verb::post,
                                       "/_control/" + op, 11};
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  boost::system::error_code ec;
  auto res = c.exchange(req, ec);
  if (ec) return {0, ec.message()};
  return {res.result_int(), res.body()};
}

// ---------------------------------------------------------------------------------------------
// qz listen, restarted when it dies so the soak can go on and report it.

struct Death {
  ProcessResult result;
  int64_t afterWebhooks = 0;
};

class Listener {
 public:
  Listener(const std::string& bin, const std::string& server, int localPort, const TempDir& home)
      : bin_(bin), server_(server), localPort_(localPort), home_(home) {
    start();
  }
  int pid() const { return pid_.load(); }
  // True when qz has exited; the exit is recorded and a new qz started.
  bool restartIfDead(int64_t webhooksSoFar) {
    std::lock_guard lk(mu_);
    std::string stat = readFileOr("/proc/" + std::to_string(pid()) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z')
      return false;
    deaths_.push_back({proc_->wait(5s), webhooksSoFar});
    ++restarts_;
    start();
    return true;
  }
  const std::vector<Death>& deaths() const { return deaths_; }
  size_t restarts() const { return restarts_.load(); }
  Process& process() { return *proc_; }

 private:
  void start() {
    ProcessOptions o;
    o.argv = {bin_, "listen", std::to_string(localPort_), "--host", "127.0.0.1", "--quiet"};
    o.env = isolatedEnv(home_.path());
    o.env["DUSKFERRY_SERVER"] = server_;
    o.env["DUSKFERRY_TOKEN"] = kToken;
    o.stdoutFile = home_.file("listen-" + std::to_string(deaths_.size()) + ".out");
    proc_ = std::make_unique<Process>(o);
    pid_ = proc_->pid();
  }

  std::string bin_;
  std::string server_;
  int localPort_;
  const TempDir& home_;
  std::unique_ptr<Process> proc_;
  std::atomic<int> pid_{-1};
  std::mutex mu_;
  std::vector<Death> deaths_;
  std::atomic<size_t> restarts_{0};
};

// ---------------------------------------------------------------------------------------------
// Senders: each keeps one connection to devservice and sends webhooks until all are sent.

enum class From { nothing, local, storedOnly, serviceError, transport };

struct Sent {
  From from = From::nothing;
  int status = 0;
  bool ownAnswer = true;  // a local answer named this webhook, not another
  std::string note;       // service error text or transport error
};

// Holds the senders while anyone (a fault, a restart of qz) asks it to.
class Gate {
 public:
  void close() {
    std::lock_guard lk(mu_);
    ++holds_;
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      --holds_;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return holds_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holds_ = 0;
};

Sent sendOne(HttpConnection& conn, const Plan& p) {
  http::request<http::string_body> req{http::verb::post, "/h/default" + soakPath(p.id), 11};
  req.body() = bodyFor(p);
  req.set("X-Soak-Id", std::to_string(p.id));
  req.set("X-Soak-Sum", qz::sha256Hex(req.body()));
  req.set(http::field::content_type, p.binary ? "application/octet-stream" : "text/plain");

  boost::system::error_code ec;
  auto res = conn.exchange(req, ec);
  Sent s;
  if (ec) {
    s.from = From::transport;
    s.note = ec.message();
    return s;
  }
  s.status = res.result_int();
  if (auto answerFor = res["X-Soak-Answer-For"]; !answerFor.empty()) {
    s.from = From::local;
    s.ownAnswer = answerFor == std::to_string(p.id);
  } else if (s.status == 200 && res.body().find("\"ok\":true") != std::string::npos) {
    s.from = From::storedOnly;
  } else {
    s.from = From::serviceError;
    s.note = res.body().substr(0, 200);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Faults on the tunnel, every few seconds.

struct FaultKind {
  const char* name;
  std::string body;
  bool endsSession;
  int expectedClose;  // the close code qz must send, -1 when any will do
};

const std::vector<FaultKind>& faultKinds() {
  static const std::vector<FaultKind> kinds = {
      {"stall", R"({"kind":"stall"})", false, -1},
      {"drop", R"({"kind":"drop"})", true, -1},
      {"garbage", R"({"kind":"garbage"})", true, 1007},
      {"close 1007", R"({"kind":"close","code":1007,"reason":"soak"})", true, -1},
      {"oversize", R"({"kind":"oversize"})", true, 1009},
  };
  return kinds;
}

struct FaultTally {
  int injected = 0;
  int missed = 0;  // nothing connected at that moment
  std::map<int, int> closeCodes;
};

// ---------------------------------------------------------------------------------------------
// Samples of qz's resident memory and open files.

struct Sample {
  double seconds = 0;
  int pid = 0;
  double rssMB = 0;
  int fds = 0;
  int64_t webhooks = 0;
};

double rssMB(int pid) {
  return procStatusMB(pid, "VmRSS:");
}

int openFiles(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// ---------------------------------------------------------------------------------------------
// The stored requests, read back through the REST API.

struct Stored {
  int64_t storedID = 0;
  int copies = 0;
  std::optional<int64_t> status;
  std::optional<std::string> error;
  int64_t replays = 0;
  bool latestRecorded = false;  // the latest replay has an outcome
};

std::map<int64_t, Stored> readStored(int port) {
  std::map<int64_t, Stored> out;
  HttpConnection conn(port);
  int64_t before = 0;
  for (;;) {
    std::string target = "/api/requests?endpoint=default&limit=200";
    if (before) target += "&before=" + std::to_string(before);
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::authorization, std::string("Bearer ") + kToken);
    boost::system::error_code ec;
    auto res = conn.exchange(req, ec);
    auto list = qz::json::parse(res.body());
    if (ec || !list || !list->is_array()) {
      std::fprintf(stderr, "listing stored requests failed: %s %s\n", ec.message().c_str(),
                   res.body().substr(0, 200).c_str());
      std::exit(1);
    }
    if (list->as_array().empty()) return out;
    for (const auto& v : list->as_array()) {
      const auto& o = v.as_object();
      before = o.at("id").as_int64();
      const std::string path(o.at("path").as_string());
      auto id = path.starts_with("/soak/") ? parseNumber(path.substr(6)) : std::nullopt;
      if (!id) continue;
      Stored& s = out[*id];
      ++s.copies;
      s.storedID = before;
      const auto& fwd = o.at("forward").as_object();
      if (fwd.at("status").is_int64()) s.status = fwd.at("status").as_int64();
      if (fwd.at("error").is_string()) s.error = std::string(fwd.at("error").as_string());
      s.replays = o.at("replays").as_int64();
      const auto& latest = o.at("latest").as_object();
      s.latestRecorded = latest.at("status").is_int64() || latest.at("error").is_string();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The verdict.

struct Findings {
  struct Bucket {
    int count = 0;
    int64_t example = 0;
    std::string detail;
  };
  std::map<std::string, Bucket> failures;  // what went wrong -> how often, one example
  std::map<std::string, int> outcomes;     // answer kind and recorded outcome -> how often

  void fail(const std::string& what, int64_t id, const std::string& detail = "") {
    Bucket& b = failures[what];
    if (b.count++ == 0) {
      b.example = id;
      b.detail = detail;
    }
  }
};

// Error texts name ids and addresses; the first few words are enough to group them.
std::string errorClass(const std::string& e) {
  std::string out;
  int words = 0;
  for (char c : e) {
    if (c == ' ' && ++words == 5) break;
    if (c >= '0' && c <= '9') continue;
    out += c;
  }
  return out;
}

void judgeWebhook(const Plan& p, const Sent& sent, const Arrival* a, const Stored* st,
                  Findings& f) {
  const std::string kind = kAnswerNames[static_cast<int>(p.answer)];
  if (!st) {
    if (sent.from != From::transport && sent.from != From::serviceError)
      f.fail("sent but never stored", p.id);
    return;
  }
  if (st->copies > 1) f.fail("stored more than once", p.id);
  std::string outcome = st->status  ? "status"
                        : st->error ? "error: " + errorClass(*st->error)
                                    : "none";
  f.outcomes[kind + " -> " + outcome]++;
  if (!sent.ownAnswer) f.fail("the sender got another webhook's answer", p.id);
  if (!a || (a->count == 0 && !a->viaUpgraded)) {
    if (st->status) f.fail("an outcome with a status, but the local server never saw it", p.id);
    return;
  }
  if (a->viaUpgraded)
    f.fail("sent on a connection the local server had switched away by 101", p.id);
  // A kept-alive connection reset before any answer is taken for one the server had closed:
  // the webhook goes once more, on a new connection.
  const bool resentOnce = p.answer == Answer::refuse && a->count == 2 && a->onReused == 1;
  if (a->count > 1 && !resentOnce)
    f.fail("delivered to the local server more than once", p.id,
           std::to_string(a->count) + " times, answer " + kind);
  if (a->badBody) f.fail("body reached the local server changed", p.id);
  if (a->lostHeader) f.fail("a replay's header value over 64 KiB did not arrive whole", p.id);
  if (a->count == 0) return;  // only seen on an upgraded connection
  if (!st->status && !st->error) {
    f.fail("reached the local server, but no outcome was recorded", p.id);
    return;
  }
  const int expected = p.answer == Answer::upgrade ? 101 : p.status;
  if (p.answer == Answer::refuse) {
    if (st->status) f.fail("a reset connection was recorded with a status", p.id);
  } else if (p.answer == Answer::midClose && p.status != 204) {
    if (st->status) f.fail("an answer cut short was recorded with a status", p.id);
    if (st->error && st->error->find("closed the connection after") == std::string::npos &&
        st->error->find("disconnected") == std::string::npos)
      f.fail("an answer cut short was recorded with another error", p.id, *st->error);
  } else if (st->status && *st->status != expected) {
    f.fail("recorded status differs from the local answer", p.id,
           std::to_string(*st->status) + " instead of " + std::to_string(expected));
  } else if (st->error && st->error->find("disconnected") == std::string::npos) {
    // The tunnel ending under a fault explains a missing answer; nothing else does.
    f.fail("a local answer was recorded as an error (" + kind + ")", p.id, *st->error);
  }
  if (sent.from == From::local && st->status && sent.status != *st->status)
    f.fail("the sender's status differs from the recorded one", p.id);
}

struct Options {
  int64_t webhooks = 5000;
  int senders = 8;
  int faultEveryMS = 4000;
  uint64_t seed = 1;
  std::string qz;  // the binary; the one under test by default
  bool wineOnly = false;
};

// A replay through the tunnel and what the service answered.
struct Replayed {
  int httpStatus = 0;
  std::optional<int64_t> status;
  std::string error;
};

Replayed replayOne(HttpConnection& conn, const Plan& p, int64_t storedID) {
  const std::string body = bodyFor(p);
  qz::json::Object headers{{"X-Soak-Id", std::to_string(p.id)},
                           {"X-Soak-Sum", qz::sha256Hex(body)},
                           {"X-Soak-Replay", "1"}};
  if (p.bigReplayHeader) {
    headers["X-Soak-Big"] = std::string(kBigHeader, 'b');
    headers["X-Soak-Big-Len"] = std::to_string(kBigHeader);
  }
  http::request<http::string_body> req{http::verb::post,
                                       "/api/requests/" + std::to_string(storedID) + "/replay", 11};
  req.set(http::field::authorization, std::string("Bearer ") + kToken);
  req.set(http::field::content_type, "application/json");
  req.body() = qz::json::write(qz::json::Object{{"headers", std::move(headers)}});
  boost::system::error_code ec;
  auto res = conn.exchange(req, ec);
  Replayed r;
  if (ec) {
    r.error = ec.message();
    return r;
  }
  r.httpStatus = res.result_int();
  auto v = qz::json::parse(res.body());
  if (!v || !v->is_object()) {
    r.error = res.body().substr(0, 200);
    return r;
  }
  // A failed replay carries an error, and its status (0) is no answer.
  const auto& o = v->as_object();
  if (o.contains("error") && o.at("error").is_string()) {
    r.error = std::string(o.at("error").as_string());
  } else if (o.contains("status") && o.at("status").is_int64()) {
    r.status = o.at("status").as_int64();
  } else {
    r.error = "neither a status nor an error: " + res.body().substr(0, 200);
  }
  return r;
}

// Replays, with no faults about, the planned webhooks that reached the local server.
std::map<int64_t, Replayed> replayPlanned(int port, const Options& opt,
                                          const std::map<int64_t, Stored>& stored) {
  std::vector<std::pair<int64_t, int64_t>> todo;  // soak id, stored id
  for (const auto& [id, s] : stored) {
    if (planFor(opt.seed, id).replay && s.status) todo.emplace_back(id, s.storedID);
  }
  std::map<int64_t, Replayed> out;
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < opt.senders; ++w) {
    workers.emplace_back([&] {
      HttpConnection conn(port);
      for (size_t i; (i = next++) < todo.size();) {
        Replayed r = replayOne(conn, planFor(opt.seed, todo[i].first), todo[i].second);
        std::lock_guard lk(mu);
        out[todo[i].first] = std::move(r);
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

void judgeReplay(const Plan& p, const Replayed& r, const std::map<int64_t, Arrival>& arrivals,
                 const std::map<int64_t, Stored>& stored, Findings& f) {
  const std::string kind = kAnswerNames[static_cast<int>(p.answer)];
  const std::string outcome = r.status ? "status" : "error: " + errorClass(r.error);
  f.outcomes["replay " + kind + " -> " + outcome]++;
  auto a = arrivals.find(p.id);
  const int seen = a == arrivals.end() ? 0 : a->second.replays;
  if (seen > 1) f.fail("a replay reached the local server more than once", p.id);
  if (seen == 0 && r.status)
    f.fail("a replay was answered with a status but never reached the local server", p.id);
  // Every replay is of a webhook the local server answered, with no faults about: it arrives.
  if (seen == 0)
    f.fail(std::string("a replay") + (p.bigReplayHeader ? " with a header value over 64 KiB" : "") +
               " never reached the local server",
           p.id, r.error);
  auto s = stored.find(p.id);
  if (s == stored.end() || s->second.replays != 1 || !s->second.latestRecorded)
    f.fail("a replay has no recorded outcome", p.id);
  const bool plain = p.answer != Answer::refuse && p.answer != Answer::upgrade &&
                     (p.answer != Answer::midClose || p.status == 204);
  if (plain && seen == 1 && r.status != p.status)
    f.fail("a replay's status differs from the local answer (" + kind + ")", p.id,
           r.status ? std::to_string(*r.status) : r.error);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Flatness {
  double firstRSS = 0, lastRSS = 0, peakRSS = 0;
  int firstFds = 0, lastFds = 0, peakFds = 0;
  size_t samples = 0;
};

// After warm-up (the first fifth) compares the first and the last quarter of the samples of
// the qz that is running at the end.
Flatness flatness(const std::vector<Sample>& all, int pid) {
  std::vector<Sample> s;
  for (const auto& x : all) {
    if (x.pid == pid && x.rssMB > 0 && x.fds >= 0) s.push_back(x);
  }
  Flatness f;
  f.samples = s.size();
  if (s.size() < 8) return f;
  s.erase(s.begin(), s.begin() + static_cast<long>(s.size() / 5));
  const size_t q = s.size() / 4;
  std::vector<double> firstRSS, lastRSS;
  for (size_t i = 0; i < s.size(); ++i) {
    f.peakRSS = std::max(f.peakRSS, s[i].rssMB);
    f.peakFds = std::max(f.peakFds, s[i].fds);
    if (i < q) {
      firstRSS.push_back(s[i].rssMB);
      f.firstFds = std::max(f.firstFds, s[i].fds);
    }
    if (i >= s.size() - q) {
      lastRSS.push_back(s[i].rssMB);
      f.lastFds = std::max(f.lastFds, s[i].fds);
    }
  }
  f.firstRSS = median(firstRSS);
  f.lastRSS = median(lastRSS);
  return f;
}

constexpr const char* kUsage =
    "usage: listen_soak [--webhooks N] [--senders K] [--fault-every-ms M] [--seed S] [--qz path] "
    "[--wine]\n";

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "--wine") {
      o.wineOnly = true;
      --i;
      continue;
    }
    if (flag == "--qz" && i + 1 < argc) {
      o.qz = argv[i + 1];
      continue;
    }
    // Which setting a numeric flag fills; an unknown flag gets the usage, not a complaint
    // about its value.
    const std::map<std::string, std::function<void(int64_t)>> numeric = {
        {"--webhooks", [&](int64_t v) { o.webhooks = v; }},
        {"--senders", [&](int64_t v) { o.senders = static_cast<int>(v); }},
        {"--fault-every-ms", [&](int64_t v) { o.faultEveryMS = static_cast<int>(v); }},
        {"--seed", [&](int64_t v) { o.seed = static_cast<uint64_t>(v); }},
    };
    auto set = numeric.find(flag);
    if (set == numeric.end()) {
      std::fputs(kUsage, stderr);
      std::exit(2);
    }
    const auto value = parseNumber(i + 1 < argc ? argv[i + 1] : "");
    if (!value || *value <= 0) {
      std::fprintf(stderr, "%s needs a positive number\n", flag.c_str());
      std::exit(2);
    }
    set->second(*value);
  }
  return o;
}

int devPort(const DevService& dev) {
  return std::stoi(dev.url().substr(dev.url().rfind(':') + 1));
}

// Waits until qz's tunnel is connected, restarting qz when it died; false after `limit`.
bool waitConnected(int port, Listener& qz, const std::atomic<int64_t>& sent,
                   std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (control(port, "wait", R"({"timeout_ms":1000})").first == 200) return true;
    qz.restartIfDead(sent.load());
  }
  return false;
}

int connects(int port, int* lastClose, int* stray) {
  auto state = qz::json::parse(control(port, "state", "").second);
  if (!state || !state->is_object()) return -1;
  for (const auto& e : state->as_object().at("endpoints").as_array()) {
    const auto& o = e.as_object();
    if (o.at("name").as_string() != "default") continue;
    if (lastClose) *lastClose = static_cast<int>(o.at("last_close_code").as_int64());
    if (stray) *stray = static_cast<int>(o.at("stray_responses").as_int64());
    return static_cast<int>(o.at("connects").as_int64());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef DEVSERVICE_BIN
  std::fprintf(stderr, "devservice is not built\n");
  return 1;
#endif
  signal(SIGPIPE, SIG_IGN);
  const Options opt = parseOptions(argc, argv);
  if (opt.wineOnly && !underWine()) {
    std::printf("skipped: QZ_TEST_QZ_EXE does not name qz.exe to run under wine\n");
    return 77;
  }
  LocalServer local(opt.seed);
  TempDir home;
  DevService dev({"--token-for-tests", kToken, "--control"});
  const int port = devPort(dev);
  Listener qz(opt.qz.empty() ? qzBin() : opt.qz, dev.url(), local.port(), home);
  std::atomic<int64_t> done{0};
  if (!waitConnected(port, qz, done, 30s)) {
    std::fprintf(stderr, "qz listen did not connect: %s\n", qz.process().err().c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::atomic<bool> finished{false};
  std::vector<Sample> samples;
  std::thread sampler([&] {
    while (!finished) {
      const int pid = qz.pid();
      samples.push_back({elapsed(), pid, rssMB(pid), openFiles(pid), done.load()});
      std::this_thread::sleep_for(250ms);  // the sampling period
    }
  });

  Gate gate;
  std::map<std::string, FaultTally> faults;
  std::mutex faultMu;
  std::condition_variable faultWake;
  std::thread injector([&] {
    std::mt19937_64 rng(opt.seed);
    for (;;) {
      const auto wait = std::chrono::milliseconds(opt.faultEveryMS / 2 +
                                                  static_cast<int>(rng() % opt.faultEveryMS));
      {
        std::unique_lock lk(faultMu);
        if (faultWake.wait_for(lk, wait, [&] { return finished.load(); })) return;
      }
      qz.restartIfDead(done.load());
      const FaultKind& k = faultKinds()[rng() % faultKinds().size()];
      FaultTally& t = faults[k.name];
      ++t.injected;
      if (control(port, "fault", k.body).first != 200) {
        ++t.missed;
        continue;
      }
      if (!k.endsSession) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 3000));  // stalled
        control(port, "fault", R"({"kind":"resume"})");
        continue;
      }
      // Hold the senders while qz backs off and reconnects; the webhooks in flight when the
      // fault struck are the interesting ones.
      gate.close();
      control(port, "wait", R"({"listening":false,"timeout_ms":20000})");
      int code = -2;
      connects(port, &code, nullptr);
      ++t.closeCodes[code];
      waitConnected(port, qz, done, 120s);
      gate.open();
    }
  });

  // A qz that died is started again, with the senders held until it is connected.
  std::thread watchdog([&] {
    while (!finished) {
      const std::string stat = readFileOr("/proc/" + std::to_string(qz.pid()) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] == 'Z') {
        gate.close();
        waitConnected(port, qz, done, 120s);
        gate.open();
      }
      std::this_thread::sleep_for(50ms);  // the polling period
    }
  });

  std::vector<Sent> sent(static_cast<size_t>(opt.webhooks));
  std::atomic<int64_t> next{1};
  std::vector<std::thread> senders;
  for (int i = 0; i < opt.senders; ++i) {
    senders.emplace_back([&] {
      HttpConnection conn(port);
      for (int64_t id; (id = next++) <= opt.webhooks;) {
        gate.pass();
        sent[static_cast<size_t>(id - 1)] = sendOne(conn, planFor(opt.seed, id));
        const int64_t n = ++done;
        if (n % 5000 == 0)
          std::fprintf(stderr,
                       "%lld webhooks, %.0f s, qz RSS %.1f MB, open files %d, restarts %zu\n",
                       static_cast<long long>(n), elapsed(), rssMB(qz.pid()), openFiles(qz.pid()),
                       qz.restarts());
      }
    });
  }
  for (auto& t : senders) t.join();
  const double sendSeconds = elapsed();
  {
    std::lock_guard lk(faultMu);
    finished = true;
  }
  faultWake.notify_all();
  injector.join();
  sampler.join();
  watchdog.join();

  // The end: qz must still be the process that was running, and stop cleanly on Ctrl+C.
  const bool connectedAtEnd = waitConnected(port, qz, done, 60s);
  const auto replayed = replayPlanned(port, opt, readStored(port));
  const int finalFds = openFiles(qz.pid());
  const double finalRSS = rssMB(qz.pid());
  const bool diedLate = qz.restartIfDead(done.load());
  int stray = 0;
  const int sessions = connects(port, nullptr, &stray);
  qz.process().signal(SIGINT);
  const ProcessResult stopped = qz.process().wait(15s);

  const auto arrivals = local.arrivals();
  const auto stored = readStored(port);
  Findings f;
  for (const auto& [id, r] : replayed) judgeReplay(planFor(opt.seed, id), r, arrivals, stored, f);
  for (int64_t id = 1; id <= opt.webhooks; ++id) {
    auto a = arrivals.find(id);
    auto s = stored.find(id);
    judgeWebhook(planFor(opt.seed, id), sent[static_cast<size_t>(id - 1)],
                 a == arrivals.end() ? nullptr : &a->second,
                 s == stored.end() ? nullptr : &s->second, f);
  }
  for (const auto& [id, a] : arrivals) {
    if (id < 1 || id > opt.webhooks) f.fail("the local server saw a webhook nobody sent", id);
  }

  // Figures.
  std::map<From, int> bySender;
  for (const auto& s : sent) bySender[s.from]++;
  int delivered = 0;
  for (const auto& [id, a] : arrivals) delivered += a.count > 0;
  std::printf("listen soak: %lld webhooks in %.1f s (%.0f/s), %d senders, seed %llu\n",
              static_cast<long long>(opt.webhooks), sendSeconds, opt.webhooks / sendSeconds,
              opt.senders, static_cast<unsigned long long>(opt.seed));
  std::printf(
      "  reached the local server %d; answered by it %d, stored while no qz was "
      "connected %d, service errors %d, sender transport errors %d\n",
      delivered, bySender[From::local], bySender[From::storedOnly], bySender[From::serviceError],
      bySender[From::transport]);
  std::printf("  tunnel sessions %d, stray responses %d\n", sessions, stray);
  for (const auto& [name, t] : faults) {
    std::printf("  fault %-10s injected %3d, nothing connected %3d, close codes from qz:",
                name.c_str(), t.injected, t.missed);
    for (const auto& [code, n] : t.closeCodes) std::printf(" %d x%d", code, n);
    std::printf("\n");
  }
  for (const auto& [what, n] : f.outcomes) std::printf("  outcome %-50s %7d\n", what.c_str(), n);

  const Flatness fl = flatness(samples, qz.pid());
  std::printf(
      "  qz RSS MB after warm-up: first quarter median %.1f, last quarter median %.1f, "
      "peak %.1f, at the end %.1f (%zu samples)\n",
      fl.firstRSS, fl.lastRSS, fl.peakRSS, finalRSS, fl.samples);
  std::printf(
      "  qz open files: first quarter max %d, last quarter max %d, peak %d, at the end %d\n",
      fl.firstFds, fl.lastFds, fl.peakFds, finalFds);

  for (const auto& [kind, t] : faults) {
    const std::string name = kind;
    const auto& k = *std::find_if(faultKinds().begin(), faultKinds().end(),
                                  [&](const FaultKind& x) { return name == x.name; });
    for (const auto& [code, n] : t.closeCodes) {
      if (k.expectedClose >= 0 && code != k.expectedClose)
        f.fail("qz closed with " + std::to_string(code) + " after the fault " + kind +
                   " (expected " + std::to_string(k.expectedClose) + ")",
               0, std::to_string(n) + " times");
    }
  }
  if (fl.samples < 8) {
    f.fail("too short a run to tell whether qz's memory grew", 0,
           std::to_string(fl.samples) + " samples");
  } else if (fl.lastRSS - fl.firstRSS > kAllowedGrowthMB) {
    f.fail("qz's memory grew after warm-up by more than 8 MB", 0,
           std::to_string(fl.lastRSS - fl.firstRSS) + " MB");
  }
  if (fl.samples >= 8 && fl.lastFds > fl.firstFds + 8) f.fail("qz's open files grew", 0);
  for (const auto& d : qz.deaths()) {
    const std::string how = d.result.signal ? "signal " + std::to_string(d.result.signal)
                                            : "exit " + std::to_string(d.result.exitCode);
    std::string err =
        d.result.err.size() > 300 ? d.result.err.substr(d.result.err.size() - 300) : d.result.err;
    f.fail("qz listen ended", d.afterWebhooks, how + ": " + err);
  }
  if (diedLate || !connectedAtEnd) f.fail("qz listen was not connected and alive at the end", 0);
  if (stopped.exitCode != 0)
    f.fail("qz listen did not stop cleanly on Ctrl+C", 0,
           "exit " + std::to_string(stopped.exitCode));

  if (f.failures.empty()) {
    std::printf(
        "PASS: every delivered webhook has one outcome, none delivered twice but after a "
        "reset of a kept-alive connection, memory and open files flat, qz alive\n");
    return 0;
  }
  for (const auto& [what, b] : f.failures) {
    std::printf("FAIL %-70s x%d (e.g. webhook %lld%s%s)\n", what.c_str(), b.count,
                static_cast<long long>(b.example), b.detail.empty() ? "" : ": ", b.detail.c_str());
  }
  return 1;
}
