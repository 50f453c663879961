// What opening the tunnel's route through an HTTP proxy costs: the hand-written CONNECT on
// Asio beside libcurl's CONNECT on a thread of its own, through the loopback test proxy, to a
// loopback server that takes each connection. Dials alternate between the two so that both see
// the same machine. Prints the median and p95 per way, without and with Basic credentials
// (libcurl asks without them first and answers the proxy's 407; the hand-written CONNECT
// sends them at once).
// Run by hand: proxy_dial_bench [dials per way, default 300]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "connect.hpp"
#include "proxy_connect.hpp"
#include "proxy_route.hpp"
#include "support.hpp"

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

tunnel::Task<void> dialBoth(const proxy::Proxy& via, const std::string& target, int dials,
                            Figures& handWritten, Figures& curl) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < dials; ++i) {
    {
      tunnel::tcp::socket socket(ex);
      tunnel::Connector connector(ex);
      auto start = Clock::now();
      auto opened = co_await tunnel::connectDirectlyThrough(connector, socket, via, target);
      std::chrono::duration<double, std::milli> took = Clock::now() - start;
      opened ? handWritten.ms.push_back(took.count()) : void(++handWritten.failed);
    }
    {
      tunnel::tcp::socket socket(ex);
      tunnel::ProxyRoute route;
      auto start = Clock::now();
      auto opened = co_await route.open(socket, via, target, std::chrono::seconds(15));
      std::chrono::duration<double, std::milli> took = Clock::now() - start;
      opened ? curl.ms.push_back(took.count()) : void(++curl.failed);
    }
  }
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
  stopping = true;
  target.join();
  close(targetFd);
  return 0;
}
