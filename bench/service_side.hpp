#pragma once
// Pieces of the benchmarks that play the service: an event loop on a thread of its own, and
// the developer's local server, and the reading of the frames qz sends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// Runs an io_context on a thread of its own until destroyed.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One whole frame from qz at the front of in, unmasked into payload; 0 while incomplete,
// else the bytes it took.
inline size_t takeClientFrame(std::string_view in, int& opcode, std::string& payload) {
  if (in.size() < 2) return 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  opcode = byte(0) & 0x0F;
  uint64_t length = byte(1) & 0x7F;
  size_t at = 2;
  if (length >= 126) {
    size_t extra = length == 126 ? 2 : 8;
    if (in.size() < at + extra) return 0;
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + i);
    at += extra;
  }
  bool masked = (byte(1) & 0x80) != 0;
  size_t keyAt = at;
  if (masked) at += 4;
  if (in.size() < at || in.size() - at < length) return 0;
  payload.assign(in.substr(at, length));
  if (masked) {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[keyAt + i % 4];
  }
  return at + length;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// The developer's server, on a thread of its own: keep-alive; it reads every request whole
// and then answers 200 with `answer` bytes of body, or never answers (and keeps reading
// whatever comes).
class LocalServer {
 public:
  explicit LocalServer(std::optional<size_t> answer = 2)
      : answer_(answer), acceptor_(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(loop_.io(), accept(), asio::detached);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asTuple);
      if (ec) co_return;
      asio::co_spawn(loop_.io(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(1ull << 30);
      auto [ec, n] = co_await http::async_read(s, buf, p, asTuple);
      if (ec) co_return;
      if (!answer_) {
        char sink[4096];
        for (;;) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), asTuple);
          if (rec) co_return;
        }
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body().assign(*answer_, 'a');
      res.keep_alive(p.get().keep_alive());
      res.prepare_payload();
      auto [wec, m] = co_await http::async_write(s, res, asTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }
  std::optional<size_t> answer_;
  Loop loop_;
  tcp::acceptor acceptor_;
};

}  // namespace bench
