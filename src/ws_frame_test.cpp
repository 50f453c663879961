#include "ws_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qz::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Every length form and its edges, and lengths around the eight-byte masking steps.
std::vector<std::string> payloads() {
  std::vector<std::string> out;
  for (size_t n : {0, 1, 3, 7, 8, 9, 17, 125, 126, 127, 65535, 65536, 70001}) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    out.push_back(p);
  }
  return out;
}

TEST(WsFrame, AStrictPeerReadsEveryLengthFormFromOneWrite) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::string> got;
  std::string serverError;
  const auto want = payloads();
  std::thread server([&] {
    try {
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.accept();
      ws.read_message_max(1u << 20);
      for (size_t i = 0; i < want.size(); ++i) {
        beast::flat_buffer buf;
        ws.read(buf);
        if (!ws.got_text()) serverError = "a frame that is not text";
        got.push_back(beast::buffers_to_string(buf.data()));
      }
      ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
      serverError = e.what();
    }
  });

  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/");
  MaskKeys keys;
  std::string frames;
  for (const std::string& p : want) appendFrame(frames, Opcode::text, p, keys.next());
  asio::write(client.next_layer(), asio::buffer(frames));
  beast::flat_buffer rest;
  boost::system::error_code ec;
  client.read(rest, ec);  // the server's close
  server.join();

  EXPECT_EQ(serverError, "");
  EXPECT_EQ(ec, websocket::error::closed);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "payload " << i;
}

TEST(WsFrame, FramesAreMaskedWithTheirKeyInTheShortestLengthForm) {
  struct Case {
    size_t size;
    std::string head;  // the bytes before the key
  };
  for (const Case& c : {Case{5, "\x81\x85"}, Case{126, std::string("\x81\xFE\x00\x7E", 4)},
                        Case{65536, std::string("\x81\xFF\0\0\0\0\0\x01\0\0", 10)}}) {
    std::string payload(c.size, 'x');
    std::string out = "kept";
    appendFrame(out, Opcode::text, payload, 0x04030201);
    ASSERT_EQ(out.size(), 4 + c.head.size() + 4 + c.size);
    EXPECT_EQ(out.substr(0, 4), "kept");
    EXPECT_EQ(out.substr(4, c.head.size()), c.head) << c.size;
    std::string key = out.substr(4 + c.head.size(), 4);
    std::string body = out.substr(4 + c.head.size() + 4);
    for (size_t i = 0; i < body.size(); ++i) {
      ASSERT_EQ(body[i] ^ key[i % 4], 'x') << "byte " << i << " of " << c.size;
    }
    EXPECT_NE(body, payload);
  }
}

TEST(WsFrame, MaskKeysDoNotRepeatAcrossBlocks) {
  MaskKeys keys;
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(keys.next());
  EXPECT_GT(seen.size(), 1990u);  // 32-bit draws: a collision or two is chance, not a fault
}

}  // namespace
}  // namespace qz::tunnel
