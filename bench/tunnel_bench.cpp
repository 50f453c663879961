// What `qz listen` costs per webhook. The benchmark plays the service itself: a loopback
// WebSocket server speaking the tunnel protocol that keeps a fixed number of requests in
// flight, so nothing but qz and the local server stands between it and its answers. The same
// load goes straight to the local server as the baseline, in the same run, and with
// --baseline an older qz binary runs every row beside the one built here.
//
// Prints per row: throughput and the ratio to the direct exchange, p50/p99 latency and what
// the tunnel adds, qz's CPU per webhook (user + system, from /proc/<pid>/stat), and in a
// separate untimed pass its system calls per webhook (strace -c -f -p; every call counted).
// Then qz's peak resident memory after 10,000 1 KiB webhooks and for one 32 MiB webhook.
// Run by hand:
//   tunnel_bench [--webhooks N] [--baseline /path/to/older/qz] [--only BYTES:IN_FLIGHT[:lines]]
//                [--ui]
// --ui runs each binary a second time with its inspector on (listen --ui), row by row.
// --only runs one row, of N webhooks, for a profiler to watch (":lines" after it prints the
// delivery lines).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "http_load.hpp"
#include "json.hpp"
#include "service_side.hpp"
#include "support.hpp"
#include "ws_frame.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace qz::testing;
using bench::Figures;
using bench::LocalServer;
using bench::Loop;
using bench::percentile;
using bench::takeClientFrame;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// n POSTs of `size` bytes straight to the local server over `inFlight` kept-alive
// connections, all driven from one event loop, as the tunnel load is.
Figures driveDirect(int port, int n, int inFlight, size_t size) {
  asio::io_context io(1);
  Figures f;
  const std::string body(size, 'b');
  int next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    auto [cec] = co_await s.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, use);
    if (cec) {
      ++f.failures;
      co_return;
    }
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    while (next < n) {
      ++next;
      http::request<http::string_body> req{http::verb::post, "/bench", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/octet-stream");
      req.body() = body;
      req.prepare_payload();
      auto t0 = Clock::now();
      auto [wec, w] = co_await http::async_write(s, req, use);
      http::response_parser<http::string_body> p;
      auto [rec, r] = co_await http::async_read(s, buf, p, use);
      if (wec || rec || p.get().result_int() != 200) {
        ++f.failures;
        co_return;
      }
      f.latencyMS.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };
  auto start = Clock::now();
  for (int i = 0; i < inFlight; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.run();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// The service's side of the tunnel: accepts qz's connection, greets it, and then sends
// request messages, keeping a given number unanswered, timing each until its response. It
// is kept as light as it can be, so that it is not what limits the run: the upgrade is
// answered by hand, the requests that have room leave together in one gathered write whose
// bodies all point at one shared text, and each read takes in many responses, which are
// read only for their id and status.
class TunnelServer {
 public:
  TunnelServer() : acceptor_(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(loop_.io(), accept(), asio::detached);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Waits for qz to connect; false when it does not within the limit.
  bool waitConnected(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return conn_ != nullptr; });
  }

  // n webhooks of `size` bytes, `inFlight` at a time, over the connection qz opened.
  Figures drive(int n, int inFlight, size_t size) {
    std::promise<Figures> done;
    auto result = done.get_future();
    asio::co_spawn(loop_.io(), run(n, inFlight, size), [&](std::exception_ptr e, Figures f) {
      if (e) f.failures = n;
      done.set_value(std::move(f));
    });
    return result.get();
  }

  // Drops qz's connection, ready for the next qz.
  void disconnect() {
    std::promise<void> done;
    asio::post(loop_.io(), [&] {
      if (conn_) {
        ErrorCode ignored;
        conn_->socket.close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
    std::lock_guard lock(mu_);
    conn_.reset();
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string in;        // bytes read and not yet taken as frames
    std::string controls;  // pongs waiting for the writer
  };

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      beast::flat_buffer buf;
      http::request<http::empty_body> req;
      auto [rec, rn] = co_await http::async_read(s, buf, req, use);
      if (rec) continue;
      if (!beast::iequals(req[http::field::upgrade], "websocket")) {
        // Anything else qz asks of the service (the check for a newer version) finds nothing.
        http::response<http::empty_body> res{http::status::not_found, 11};
        res.keep_alive(false);
        co_await http::async_write(s, res, use);
        continue;
      }
      std::string key(req[http::field::sec_websocket_key]);
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          qz::tunnel::handshakeAccept(key) + "\r\n\r\n";
      std::string hello =
          "{\"type\":\"hello\",\"endpoint\":\"bench\",\"url\":\"" + url() + "/h/bench\"}\n";
      appendServerFrameHeader(answer, 1, hello.size());
      answer += hello;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), use);
      if (wec) continue;
      auto conn = std::make_shared<Conn>(std::move(s));
      conn->in.assign(static_cast<const char*>(buf.data().data()), buf.size());
      std::lock_guard lock(mu_);
      conn_ = conn;
      cv_.notify_all();
    }
  }

  // The id and status of a response, read without a full decode: the load side stays cheap.
  static bool responseOK(std::string_view text, int64_t& id) {
    auto number = [&](std::string_view key, int64_t& out) {
      size_t at = text.find(key);
      if (at == std::string_view::npos) return false;
      const char* p = text.data() + at + key.size();
      return std::from_chars(p, text.data() + text.size(), out).ec == std::errc{};
    };
    int64_t status = 0;
    return number("\"id\":", id) && number("\"status\":", status) && status == 200;
  }

  asio::awaitable<Figures> run(int n, int inFlight, size_t size) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    Figures f;
    if (!conn) {
      f.failures = n;
      co_return f;
    }
    // Every request's text after its id, the same for all: the writes point at it.
    std::string rest =
        ",\"method\":\"POST\",\"path\":\"/bench\",\"headers\":{\"Content-Type\":"
        "[\"application/octet-stream\"],\"User-Agent\":[\"bench\"]},\"body\":\"";
    qz::appendBase64(rest, std::string(size, 'b'));
    rest += "\"}\n";
    const int64_t first = nextID_;
    nextID_ += n;
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(n));
    std::vector<bool> open(static_cast<size_t>(n), false);
    int sent = 0, answered = 0, room = inFlight;
    bool readerDone = false;
    asio::steady_timer wake(loop_.io(), asio::steady_timer::time_point::max());
    auto start = Clock::now();

    auto reader = [&]() -> asio::awaitable<void> {
      std::string payload;
      while (answered + f.failures < n) {
        size_t had = conn->in.size();
        conn->in.resize(had + (64u << 10));
        auto [ec, got] = co_await conn->socket.async_read_some(
            asio::buffer(conn->in.data() + had, conn->in.size() - had), use);
        conn->in.resize(had + got);
        if (ec) {
          f.failures = n - answered;
          break;
        }
        size_t used = 0;
        int opcode = 0;
        while (size_t took =
                   takeClientFrame(std::string_view(conn->in).substr(used), opcode, payload)) {
          used += took;
          if (opcode == 9) {
            appendServerFrameHeader(conn->controls, 10, payload.size());
            conn->controls += payload;
            wake.cancel();
            continue;
          }
          if (opcode != 1) continue;
          int64_t id = 0;
          bool ok = responseOK(payload, id);
          size_t at = static_cast<size_t>(id - first);
          if (!ok || id < first || at >= open.size() || !open[at]) {
            ++f.failures;
          } else {
            open[at] = false;
            f.latencyMS.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sentAt[at]).count());
            ++answered;
          }
          ++room;
          wake.cancel();
        }
        conn->in.erase(0, used);
      }
      readerDone = true;
      wake.cancel();
    };
    asio::co_spawn(loop_.io(), reader(), asio::detached);

    // The requests with room leave together, at most about 1 MiB of them in one write.
    const int perWrite = static_cast<int>(std::clamp<size_t>((1u << 20) / rest.size(), 1, 32));
    std::string heads;
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<asio::const_buffer> parts;
    while (!readerDone && (sent < n || !conn->controls.empty())) {
      if ((room == 0 || sent == n) && conn->controls.empty()) {
        co_await wake.async_wait(use);
        continue;
      }
      heads = std::move(conn->controls);
      conn->controls.clear();
      spans.clear();
      int batch = std::min({room, n - sent, perWrite});
      size_t controlBytes = heads.size();
      for (int i = 0; i < batch; ++i, ++sent) {
        std::string id = std::to_string(first + sent);
        std::string_view head = "{\"type\":\"request\",\"id\":";
        size_t at = heads.size();
        appendServerFrameHeader(heads, 1, head.size() + id.size() + rest.size());
        heads.append(head).append(id);
        spans.emplace_back(at, heads.size() - at);
        sentAt[static_cast<size_t>(sent)] = Clock::now();
        open[static_cast<size_t>(sent)] = true;
      }
      room -= batch;
      parts.clear();
      parts.push_back(asio::buffer(heads.data(), controlBytes));
      for (auto [at, length] : spans) {
        parts.push_back(asio::buffer(heads.data() + at, length));
        parts.push_back(asio::buffer(rest));
      }
      auto [wec, w] = co_await asio::async_write(conn->socket, parts, use);
      if (wec) break;
    }
    while (!readerDone) co_await wake.async_wait(use);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return f;
  }

  Loop loop_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Conn> conn_;
  int64_t nextID_ = 1;
};

// CPU seconds a process has used so far, from /proc; zero where there is none.
struct CPU {
  double user = 0;
  double system = 0;
  CPU operator-(const CPU& o) const { return {user - o.user, system - o.system}; }
};

CPU cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {utime / tick, stime / tick};
}

// One qz listen against the benchmark's service.
class Listen {
 public:
  Listen(const std::string& bin, TunnelServer& service, int port, bool quiet, bool ui = false)
      : service_(service) {
    ProcessOptions o;
    o.argv = {bin, "listen", std::to_string(port), "--host", "127.0.0.1"};
    if (quiet) o.argv.push_back("--quiet");
    if (ui) o.argv.insert(o.argv.end(), {"--ui", "--ui-port", "0"});
    o.env = isolatedEnv(home_.path());
    o.env["DUSKFERRY_SERVER"] = service.url();
    o.env["DUSKFERRY_TOKEN"] = "bench-token";
    process_ = std::make_unique<Process>(o);
    if (!service.waitConnected(std::chrono::seconds(30))) {
      std::fprintf(stderr, "%s listen did not connect: %s\n", bin.c_str(), process_->err().c_str());
      std::exit(1);
    }
  }
  ~Listen() {
    process_->signal(SIGINT);
    process_->wait();
    service_.disconnect();
  }
  int pid() const { return process_->pid(); }
  double peakRSSMB() const { return procStatusMB(pid(), "VmHWM:"); }

 private:
  TunnelServer& service_;
  TempDir home_;
  std::unique_ptr<Process> process_;
};

// System calls of pid while fn runs, counted by strace; -1 without strace.
long countSyscalls(int pid, const std::function<void()>& fn) {
  if (system("command -v strace >/dev/null 2>&1") != 0) return -1;
  TempDir dir;
  std::string out = dir.file("strace.txt");
  pid_t tracer = fork();
  if (tracer == 0) {
    std::string p = std::to_string(pid);
    execlp("strace", "strace", "-c", "-U", "calls,name", "-f", "-q", "-o", out.c_str(), "-p",
           p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached by then
  fn();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  // The summary's last line: "<calls> total".
  std::ifstream in(out);
  long n = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long calls = 0;
    std::string name;
    if (fields >> calls >> name && name == "total") n = calls;
  }
  return n;
}

struct Binary {
  std::string label;
  std::string path;
  bool ui = false;  // with the inspector on
};

struct Row {
  const char* size;
  size_t bytes;
  int inFlight;
  int count;
  bool quiet = true;
};

void printDirect(const Row& r, const Figures& d) {
  std::printf("%-5s %2d in flight%s  direct           %8.0f req/s  p50 %.3f ms  p99 %.3f ms%s\n",
              r.size, r.inFlight, r.quiet ? "" : " (lines)",
              static_cast<double>(d.latencyMS.size()) / d.seconds, percentile(d.latencyMS, 0.5),
              percentile(d.latencyMS, 0.99), d.failures ? "  FAILURES" : "");
}

void printTunnel(const Row& r, const std::string& label, const Figures& d, const Figures& t,
                 const CPU& perWebhook, double syscalls) {
  double dRate = static_cast<double>(d.latencyMS.size()) / d.seconds;
  double tRate = static_cast<double>(t.latencyMS.size()) / t.seconds;
  std::printf(
      "%-5s %2d in flight%s  %-16s %8.0f req/s (%.2fx)  p50 %.3f ms (+%.3f)  p99 %.3f ms "
      "(+%.3f)  CPU %.1f us/webhook (user %.1f, system %.1f)",
      r.size, r.inFlight, r.quiet ? "" : " (lines)", label.c_str(), tRate, tRate / dRate,
      percentile(t.latencyMS, 0.5), percentile(t.latencyMS, 0.5) - percentile(d.latencyMS, 0.5),
      percentile(t.latencyMS, 0.99), percentile(t.latencyMS, 0.99) - percentile(d.latencyMS, 0.99),
      (perWebhook.user + perWebhook.system) * 1e6, perWebhook.user * 1e6, perWebhook.system * 1e6);
  if (syscalls >= 0) std::printf("  %.2f syscalls/webhook", syscalls);
  std::printf("%s\n", t.failures ? "  FAILURES" : "");
}

double loadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  std::vector<Binary> bins;
  size_t onlyBytes = 0;
  int onlyInFlight = 0;
  bool onlyLines = false;
  bool withUI = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--webhooks" && i + 1 < argc) {
      n = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%zu:%d", &onlyBytes, &onlyInFlight) == 2) {
      onlyLines = std::string_view(argv[++i]).ends_with(":lines");
    } else if (a == "--baseline" && i + 1 < argc) {
      bins.push_back({"qz (baseline)", argv[++i]});
    } else if (a == "--ui") {
      withUI = true;
    } else {
      std::fprintf(stderr,
                   "usage: tunnel_bench [--webhooks N] [--baseline /path/to/qz] "
                   "[--only BYTES:IN_FLIGHT[:lines]] [--ui]\n");
      return 2;
    }
  }
  bins.push_back({"qz", qzBin()});
  if (withUI) {
    for (size_t i = 0, plain = bins.size(); i < plain; ++i) {
      bins.push_back({bins[i].label + " --ui", bins[i].path, true});
    }
  }
  LocalServer local;
  TunnelServer service;
  std::printf("load average at start %.2f\n", loadAverage());

  std::vector<Row> rows = {
      {"1KiB", 1024, 64, n},
      {"1KiB", 1024, 64, n, false},
      {"1KiB", 1024, 1, std::max(10, n / 10)},
      {"1MiB", 1 << 20, 64, std::max(10, n / 40)},
      {"1MiB", 1 << 20, 1, std::max(10, n / 200)},
  };
  if (onlyInFlight > 0) rows = {{"only", onlyBytes, onlyInFlight, n, !onlyLines}};
  for (const Row& r : rows) {
    driveDirect(local.port(), 64, std::min(r.inFlight, 8), r.bytes);  // warm-up
    Figures direct = driveDirect(local.port(), r.count, r.inFlight, r.bytes);
    printDirect(r, direct);
    for (const Binary& b : bins) {
      Listen qz(b.path, service, local.port(), r.quiet, b.ui);
      service.drive(64, std::min(r.inFlight, 8), r.bytes);  // warm-up
      CPU before = cpuSeconds(qz.pid());
      Figures tunnel = service.drive(r.count, r.inFlight, r.bytes);
      CPU used = cpuSeconds(qz.pid()) - before;
      CPU perWebhook{used.user / r.count, used.system / r.count};
      double syscalls = -1;
      if (r.inFlight == 64 && r.bytes == 1024) {
        int counted = std::min(r.count, 5000);
        long calls = countSyscalls(qz.pid(), [&] { service.drive(counted, r.inFlight, r.bytes); });
        if (calls >= 0) syscalls = static_cast<double>(calls) / counted;
      }
      printTunnel(r, b.label, direct, tunnel, perWebhook, syscalls);
      if (r.inFlight == 64 && r.bytes == 1024 && r.quiet) {
        service.drive(10000, 64, 1024);
        std::printf("      %s peak RSS after %d more 1 KiB webhooks: %.1f MB\n", b.label.c_str(),
                    10000, qz.peakRSSMB());
      }
    }
  }
  for (const Binary& b : bins) {
    if (onlyInFlight > 0) break;
    Listen qz(b.path, service, local.port(), true, b.ui);
    Figures one = service.drive(1, 1, 32u << 20);
    double rss = qz.peakRSSMB();
    std::printf("32MiB one webhook  %-16s %.1f ms  peak RSS %.1f MB (%.2fx the body)%s\n",
                b.label.c_str(), one.latencyMS.empty() ? 0 : one.latencyMS[0], rss, rss / 32,
                one.failures ? "  FAILURES" : "");
  }
  std::printf("load average at end %.2f\n", loadAverage());
  return 0;
}
