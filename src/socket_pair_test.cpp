#include "socket_pair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tunnel.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace qz {
namespace {

using tunnel::tcp;

// Reads what the thread's end has within a second, as its feeding thread would: it never
// blocks, so "not yet" comes back until the bytes arrive.
std::string readThreadEnd(curl_socket_t s, size_t want) {
  std::string got;
  char buf[64];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    auto n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && !wouldBlock())) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

TEST(SocketPair, CarriesBytesBothWaysAndTheThreadEndNeverBlocks) {
  boost::asio::io_context io;  // on Windows, this also starts the system's sockets
  auto pair = socketPair();
  ASSERT_TRUE(pair) << pair.error().msg;
  tcp::socket loop(io);
  boost::system::error_code ec;
  loop.assign(tcp::v4(), pair->loopEnd, ec);
  ASSERT_FALSE(ec) << ec.message();

  char buf[8];
  EXPECT_LT(::recv(pair->threadEnd, buf, sizeof buf, 0), 0);
  EXPECT_TRUE(wouldBlock());

  boost::asio::write(loop, boost::asio::buffer(std::string("ping")));
  EXPECT_EQ(readThreadEnd(pair->threadEnd, 4), "ping");
  ASSERT_EQ(::send(pair->threadEnd, "pong", 4, 0), 4);
  std::string back(4, '\0');
  boost::asio::read(loop, boost::asio::buffer(back));
  EXPECT_EQ(back, "pong");

  // The thread's end closing is the end of the stream for the loop's.
  closeSocket(pair->threadEnd);
  boost::asio::read(loop, boost::asio::buffer(back), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace qz
