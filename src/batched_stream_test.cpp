/*
 * Drives a BatchedStream over a real loopback TCP connection and checks what reaches the other
 * end. Each test builds a Pair and passes one coroutine to run(), which turns the single
 * io_context until the work is done. The first test follows bytes from gather() through release()
 * to the peer; the second closes the socket underneath and checks that the error sticks.
 */
#include "batched_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace qz::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A connected pair of loopback sockets, the first under the batching layer.
struct Pair {
  // Declared before both sockets because they are built on it and must be destroyed before it.
  asio::io_context io;
  BatchedStream<tcp::socket> ours{io.get_executor()};
  tcp::socket peer{io};

  Pair() {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    ours.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  template <class Task>
  void run(Task task) {
    // run() on the context returns when no work is left; done proves that the coroutine reached
    // its end.
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_TRUE(done);
  }
};

TEST(BatchedStream, GatheredBytesLeaveTogetherInOrderWhenReleased) {
  Pair p;
  // The coroutine uses the captures of this temporary lambda, which lives until run() returns.
  p.run([&]() -> asio::awaitable<void> {
    for (const char* part : {"one ", "two ", "three"}) {
      p.ours.gather([&](std::string& out) { out += part; });
    }
    // 4 + 4 + 5 bytes, the spaces included.
    EXPECT_EQ(p.ours.gathered(), 13u);
    // Give a stray write a chance to leave: nothing may before the release.
    co_await asio::post(p.io, asio::use_awaitable);
    EXPECT_EQ(p.peer.available(), 0u) << "nothing leaves before the release";
    auto [rec] = co_await p.ours.release(use);
    EXPECT_FALSE(rec);
    std::string got(13, '\0');
    auto [fec, n] = co_await asio::async_read(p.peer, asio::buffer(got), use);
    EXPECT_FALSE(fec);
    EXPECT_EQ(got, "one two three");
    // A write leaves at once.
    co_await p.ours.async_write_some(asio::buffer(std::string("!")), use);
    char c = 0;
    co_await asio::async_read(p.peer, asio::buffer(&c, 1), use);
    EXPECT_EQ(c, '!');
  }());
}

TEST(BatchedStream, AFailedWriteFailsTheReleaseAndEveryWriteAfter) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    ErrorCode ignored;
    p.ours.next_layer().close(ignored);  // the write below fails
    p.ours.gather([](std::string& out) { out += "lost"; });
    auto [rec] = co_await p.ours.release(use);
    EXPECT_TRUE(rec);
    p.ours.gather([](std::string& out) { out += "dropped"; });
    EXPECT_EQ(p.ours.gathered(), 0u);
    auto [ec, n] = co_await p.ours.async_write_some(asio::buffer(std::string("x")), use);
    EXPECT_TRUE(ec);
    EXPECT_EQ(n, 0u);
  }());
}

}  // namespace
}  // namespace qz::tunnel
