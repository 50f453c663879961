// Pushes webhooks through devservice -> tunnel -> qz listen -> a local HTTP server and back,
// and the same requests straight to the local server as the baseline, in the same run.
// Prints throughput, p50/p99 added latency and qz's peak resident memory. Run by hand:
//   tunnel_bench [webhooks per run, default 10000]

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_load.hpp"
#include "support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace qz::testing;
using bench::drive;
using bench::Figures;
using bench::percentile;

namespace {

constexpr const char* kToken = "bench-token";

// The developer's server: keep-alive, answers every request with 200 and a short body.
class LocalServer {
 public:
  LocalServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(1ull << 30);
      auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "ok";
      res.keep_alive(p.get().keep_alive());
      res.prepare_payload();
      auto [wec, m] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The peak resident set of a process in MB, from /proc; -1 where there is none.
double peakRSSMB(int pid) {
  return procStatusMB(pid, "VmHWM:");
}

// CPU seconds (user + system) a process has used so far, from /proc; -1 where there is none.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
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
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<Process> startListen(const DevService& dev, const TempDir& home, int port) {
  ProcessOptions o;
  o.argv = {qzBin(), "listen", std::to_string(port), "--host", "127.0.0.1", "--quiet"};
  o.env = isolatedEnv(home.path());
  o.env["DUSKFERRY_SERVER"] = dev.url();
  o.env["DUSKFERRY_TOKEN"] = kToken;
  auto p = std::make_unique<Process>(o);
  if (!p->waitForOut("Ctrl+C to stop.\n", std::chrono::seconds(30))) {
    std::fprintf(stderr, "qz listen did not connect: %s\n", p->err().c_str());
    std::exit(1);
  }
  return p;
}

int devPort(const DevService& dev) {
  return std::stoi(dev.url().substr(dev.url().rfind(':') + 1));
}

void row(const char* label, size_t size, int inFlight, int n, const Figures& direct,
         const Figures& tunnel) {
  double dRate = direct.latencyMS.size() / direct.seconds;
  double tRate = tunnel.latencyMS.size() / tunnel.seconds;
  std::printf(
      "%-6s %3d in flight  n=%-6d direct %8.0f req/s  tunnel %8.0f req/s (%.2fx)  "
      "p50 %.3f->%.3f ms (+%.3f)  p99 %.3f->%.3f ms (+%.3f)  failures %d\n",
      label, inFlight, n, dRate, tRate, tRate / dRate, percentile(direct.latencyMS, 0.5),
      percentile(tunnel.latencyMS, 0.5),
      percentile(tunnel.latencyMS, 0.5) - percentile(direct.latencyMS, 0.5),
      percentile(direct.latencyMS, 0.99), percentile(tunnel.latencyMS, 0.99),
      percentile(tunnel.latencyMS, 0.99) - percentile(direct.latencyMS, 0.99),
      tunnel.failures + direct.failures);
  (void)size;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef DEVSERVICE_BIN
  std::fprintf(stderr, "devservice is not built\n");
  return 1;
#endif
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  LocalServer local;
  TempDir home;
  DevService dev({"--token-for-tests", kToken});
  const std::string hook = "/h/default/bench";

  struct Size {
    const char* label;
    size_t bytes;
    int count;
  };
  const Size sizes[] = {{"1KiB", 1024, n}, {"1MiB", 1 << 20, std::max(1, n / 50)}};
  for (const auto& size : sizes) {
    auto qz = startListen(dev, home, local.port());
    drive(devPort(dev), hook, 20, 4, size.bytes);  // warm up both paths
    drive(local.port(), "/bench", 20, 4, size.bytes);
    for (int inFlight : {1, 64}) {
      int count = inFlight == 1 ? std::max(1, size.count / 5) : size.count;
      Figures direct = drive(local.port(), "/bench", count, inFlight, size.bytes);
      double qzCPU = cpuSeconds(qz->pid()), devCPU = cpuSeconds(dev.process().pid());
      Figures tunnel = drive(devPort(dev), hook, count, inFlight, size.bytes);
      row(size.label, size.bytes, inFlight, count, direct, tunnel);
      std::printf("       CPU per webhook: qz %.1f us, devservice %.1f us\n",
                  (cpuSeconds(qz->pid()) - qzCPU) * 1e6 / count,
                  (cpuSeconds(dev.process().pid()) - devCPU) * 1e6 / count);
    }
    std::printf("%-6s qz peak RSS %.1f MB\n", size.label, peakRSSMB(qz->pid()));
    qz->signal(SIGINT);
    qz->wait();
  }

  auto qz = startListen(dev, home, local.port());
  Figures one = drive(devPort(dev), hook, 1, 1, 32u << 20);
  std::printf("32MiB  one webhook %.1f ms, failures %d, qz peak RSS %.1f MB (%.2fx the body)\n",
              one.latencyMS.empty() ? 0 : one.latencyMS[0], one.failures, peakRSSMB(qz->pid()),
              peakRSSMB(qz->pid()) / 32);
  qz->signal(SIGINT);
  qz->wait();
  return 0;
}
