// What opening the tunnel's route through an HTTP proxy costs: the hand-written CONNECT on
// Asio beside libcurl's CONNECT on a thread of its own, through the loopback test proxy, to a
// loopback server that takes each connection. Dials alternate between the two so that both see
// the same machine. Prints the median and p95 per way, without and with Basic credentials
// (libcurl asks without them first and answers the proxy's 407; the hand-written CONNECT
// sends them at once).
// Then an https:// proxy (the test proxy behind a TLS front), which only libcurl's route
// reaches, its bytes relayed through a local socket pair: its dial time, and the rate of
// 64 MiB sent through it to a loopback echo server and back.
// Run by hand: proxy_dial_bench [dials per way, default 300]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "connect.hpp"
#include "proxy_connect.hpp"
#include "proxy_route.hpp"
#include "support.hpp"
#include "tls_support.hpp"

namespace {

using namespace qz;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  void print(const char* way) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[size_t(q * double(ms.size() - 1))]; };
    std::printf("  %-22s median %7.3f ms   p95 %7.3f ms   (%zu dials, %d failed)\n", way, at(0.5),
                at(0.95), ms.size(), failed);
  }
};

tunnel::Task<void> dialCurl(const proxy::Proxy& via, const std::string& target, int dials,
                            Figures& curl) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < dials; ++i) {
    tunnel::tcp::socket socket(ex);
    tunnel::ProxyRoute route;
    auto start = Clock::now();
    auto opened = co_await route.open(socket, via, target, std::chrono::seconds(15));
    std::chrono::duration<double, std::milli> took = Clock::now() - start;
    opened ? curl.ms.push_back(took.count()) : void(++curl.failed);
  }
}

tunnel::Task<void> dialBoth(const proxy::Proxy& via, const std::string& target, int dials,
                            Figures& handWritten, Figures& curl) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < dials; ++i) {
    {
      tunnel::tcp::socket socket(ex);
      tunnel::Connector connector(ex);
      auto start = Clock::now();
      proxy::ConnectReply reply;
      auto opened = co_await tunnel::connectDirectlyThrough(connector, socket, via, target, reply);
      std::chrono::duration<double, std::milli> took = Clock::now() - start;
      opened ? handWritten.ms.push_back(took.count()) : void(++handWritten.failed);
    }
    co_await dialCurl(via, target, 1, curl);
  }
}

// Sends total bytes through a route to the echo server while reading them back; MiB/s, or a
// negative figure when the route failed.
tunnel::Task<double> echoRate(const proxy::Proxy& via, const std::string& target, size_t total) {
  auto ex = co_await boost::asio::this_coro::executor;
  tunnel::tcp::socket socket(ex);
  tunnel::ProxyRoute route;
  if (!co_await route.open(socket, via, target, std::chrono::seconds(15))) co_return -1;
  auto start = Clock::now();
  bool writing = true;
  boost::asio::co_spawn(
      ex,
      [&]() -> tunnel::Task<void> {
        std::vector<char> out(64 * 1024, 'x');
        for (size_t sent = 0; sent < total;) {
          auto [ec, n] = co_await boost::asio::async_write(
              socket, boost::asio::buffer(out.data(), std::min(out.size(), total - sent)),
              tunnel::asTuple);
          if (ec) break;
          sent += n;
        }
        writing = false;
      },
      boost::asio::detached);
  std::vector<char> in(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(in), tunnel::asTuple);
    if (ec) break;
    got += n;
  }
  std::chrono::duration<double> took = Clock::now() - start;
  boost::system::error_code ignored;
  socket.close(ignored);
  while (writing) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_return got == total ? double(total) / (1 << 20) / took.count() : -1;
}

// A loopback server that sends back whatever each connection sends it.
void echoEach(int listenFd, std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (!qz::testing::sendAll(fd, std::string_view(buf, size_t(n)))) break;
      }
      close(fd);
    }).detach();
  }
}

void httpsProxyFigures(int dials, const std::string& to) {
  qz::testing::TempDir certs;
  qz::testing::TestPKI pki(certs.path());
  pki.issue("proxy", {"127.0.0.1"});
  setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
  qz::testing::TestProxy testProxy;
  qz::testing::TlsFront front(pki.cert("proxy"), pki.key("proxy"), testProxy.port());
  auto via = qz::proxy::parse(front.url("127.0.0.1"));
  if (!via) return;
  Figures curl;
  int echoPort = 0;
  int echoFd = qz::testing::listenLoopback(echoPort);
  std::atomic<bool> stopping{false};
  std::thread echo([&] { echoEach(echoFd, stopping); });
  double rate = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> tunnel::Task<void> {
        co_await dialCurl(*via, to, dials, curl);
        rate = co_await echoRate(*via, "127.0.0.1:" + std::to_string(echoPort), 64u << 20);
      },
      boost::asio::detached);
  io.run();
  std::printf("https:// proxy, no credentials:\n");
  curl.print("libcurl + relay");
  std::printf("  64 MiB there and back  %.1f MiB/s\n", rate);
  stopping = true;
  echo.join();
  close(echoFd);
}

}  // namespace

int main(int argc, char** argv) {
  const int dials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  int targetPort = 0;
  int targetFd = qz::testing::listenLoopback(targetPort);
  std::atomic<bool> stopping{false};
  std::thread target([&] {
    while (!stopping) {
      pollfd p{targetFd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) close(accept(targetFd, nullptr, nullptr));
    }
  });
  const std::string to = "127.0.0.1:" + std::to_string(targetPort);

  for (bool withCredentials : {false, true}) {
    qz::testing::TestProxy testProxy;
    std::string setting = testProxy.url();
    if (withCredentials) {
      testProxy.requireBasic("alice:pw", {R"(Basic realm="bench")"});
      setting = "http://alice:pw@127.0.0.1:" + std::to_string(testProxy.port());
    }
    auto via = qz::proxy::parse(setting);
    if (!via) {
      std::fprintf(stderr, "%s\n", via.error().msg.c_str());
      return 1;
    }
    Figures handWritten, curl;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, dialBoth(*via, to, dials, handWritten, curl), boost::asio::detached);
    io.run();
    std::printf("%s:\n", withCredentials ? "Basic credentials" : "no credentials");
    handWritten.print("hand-written CONNECT");
    curl.print("libcurl CONNECT_ONLY");
  }
  httpsProxyFigures(dials, to);
  stopping = true;
  target.join();
  close(targetFd);
  return 0;
}
