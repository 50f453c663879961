/*
 * Sends a number of equal POSTs to a loopback port from several threads and times each exchange.
 * Each worker owns its io_context, socket and buffer and writes only to its own latency and
 * failure slots, so no lock is needed. The slots are merged into one result after all workers have
 * joined.
 */
#pragma once
// Load for the benchmarks: POSTs over kept-alive loopback connections, timed one by one.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  std::vector<double> latencyMS;
  int failures = 0;
};

// Sorts its own copy, so callers may pass unsorted figures; p runs from 0 to 1. With 10 values, p
// 0.5 gives 0.5 * 9 + 0.5 = 5, so index 5.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// n POSTs of bodySize bytes to port/target over `inFlight` kept-alive connections.
inline Figures drive(int port, const std::string& target, int n, int inFlight, size_t bodySize) {
  Figures f;
  std::vector<std::vector<double>> lat(inFlight);
  std::vector<int> failures(inFlight, 0);
  std::string body(bodySize, 'b');
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < inFlight; ++w) {
    workers.emplace_back([&, w] {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      s.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buf;
      // Deals the requests out in turn: with n 20 and 8 workers, worker 0 sends 0, 8 and 16, while
      // worker 4 sends 4 and 12.
      for (int i = w; i < n; i += inFlight) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/octet-stream");
        req.body() = body;
        req.prepare_payload();
        auto t0 = Clock::now();
        http::write(s, req, ec);
        http::response_parser<http::string_body> p;
        p.body_limit(1ull << 30);
        if (!ec) http::read(s, buf, p, ec);
        if (ec || p.get().result_int() != 200) {
          ++failures[w];
          // A transport error ends this worker, counting one failure and leaving its remaining
          // requests unsent. After a status other than 200 it goes on; neither case adds a
          // latency.
          if (ec) return;
          continue;
        }
        lat[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : workers) t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int w = 0; w < inFlight; ++w) {
    f.latencyMS.insert(f.latencyMS.end(), lat[w].begin(), lat[w].end());
    f.failures += failures[w];
  }
  return f;
}

}  // namespace bench
