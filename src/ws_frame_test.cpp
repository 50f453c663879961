/*
 * Tests the framing from both sides: frames written by appendFrame are read by Boost.Beast's own
 * WebSocket server over a loopback connection, and are also compared byte by byte with expected
 * headers. Reading is tested from tables of raw bytes, covering headers and close payloads that
 * must be accepted, refused or, for headers, waited for. The key source is checked for repeats
 * over several refills. Only the loopback test uses a second thread, and it looks at that thread's
 * results after joining it.
 */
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
  // The letters depend on both position and length, so a shifted, swapped or cut payload does not
  // pass for the right one. For n = 3 the offsets are 3, 10 and 17, giving "dkr".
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
  // Port 0 lets the system pick a free one, read back through local_endpoint. The acceptor already
  // listens here, so the client may connect before the thread reaches accept.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::string> got;
  std::string serverError;
  const auto want = payloads();
  std::thread server([&] {
    // An exception that left the thread would end the whole test program, so it is kept as text
    // and checked after the join.
    try {
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.accept();
      // 1 MiB, well above the largest payload of 70001 bytes.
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

  // Beast does the client's handshake only. The frames then go to the socket beneath it, so the
  // bytes the server reads are appendFrame's own, all gathered in one buffer.
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/");
  MaskKeys keys;
  std::string frames;
  for (const std::string& p : want) appendFrame(frames, Opcode::text, p, keys.next());
  asio::write(client.next_layer(), asio::buffer(frames));
  // This read has to come before the join: it answers the server's close, and ws.close in the
  // thread waits for that answer. A completed close is reported as the error
  // websocket::error::closed, which is the expected outcome.
  beast::flat_buffer rest;
  boost::system::error_code ec;
  client.read(rest, ec);  // the server's close
  server.join();

  EXPECT_EQ(serverError, "");
  EXPECT_EQ(ec, websocket::error::closed);
  // Stops the test on a different count, since the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "payload " << i;
}

TEST(WsFrame, FramesAreMaskedWithTheirKeyInTheShortestLengthForm) {
  struct Case {
    size_t size;
    std::string head;  // the bytes before the key
  };
  // 0x81 is a final text frame; the second byte is the mask bit plus 5, 126 or 127. The two longer
  // heads give their size because they contain zero bytes, at which a plain literal would end.
  for (const Case& c : {Case{5, "\x81\x85"}, Case{126, std::string("\x81\xFE\x00\x7E", 4)},
                        Case{65536, std::string("\x81\xFF\0\0\0\0\0\x01\0\0", 10)}}) {
    std::string payload(c.size, 'x');
    std::string out = "kept";
    appendFrame(out, Opcode::text, payload, 0x04030201);
    // For the first case 4 + 2 + 4 + 5 = 15: the text already there, the head, the key and the
    // payload.
    ASSERT_EQ(out.size(), 4 + c.head.size() + 4 + c.size);
    EXPECT_EQ(out.substr(0, 4), "kept");
    EXPECT_EQ(out.substr(4, c.head.size()), c.head) << c.size;
    // Taken from the frame rather than from the number passed in, so the check holds for either
    // byte order.
    std::string key = out.substr(4 + c.head.size(), 4);
    std::string body = out.substr(4 + c.head.size() + 4);
    for (size_t i = 0; i < body.size(); ++i) {
      ASSERT_EQ(body[i] ^ key[i % 4], 'x') << "byte " << i << " of " << c.size;
    }
    // A key of zeros in the frame would pass the loop above with the payload unmasked; this
    // catches it.
    EXPECT_NE(body, payload);
  }
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  // Taking ints lets the tables write values above 127, such as 0x81, without a cast in each row.
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(WsFrame, ServerHeaders) {
  struct Case {
    std::string what;
    std::string in;
    HeaderRead want;
    FrameHeader fields{};  // when ok
  };
  // "ping over 125, length cut" must be invalid, not incomplete: two bytes are enough to refuse
  // it. The rows for lengths of 125 and 65535 in longer forms sit one below the smallest value
  // each form may carry.
  std::vector<Case> cases = {
      {"text", bytes({0x81, 5}), HeaderRead::ok, {true, Opcode::text, 5, 2}},
      {"first fragment", bytes({0x02, 0}), HeaderRead::ok, {false, Opcode::binary, 0, 2}},
      {"last fragment", bytes({0x80, 125}), HeaderRead::ok, {true, Opcode::continuation, 125, 2}},
      {"16-bit length", bytes({0x81, 126, 0, 126}), HeaderRead::ok, {true, Opcode::text, 126, 4}},
      {"64-bit length",
       bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}),
       HeaderRead::ok,
       {true, Opcode::binary, 65536, 10}},
      {"largest length",
       bytes({0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       HeaderRead::ok,
       {true, Opcode::binary, 0x7FFF'FFFF'FFFF'FFFF, 10}},
      {"ping of 125", bytes({0x89, 125}), HeaderRead::ok, {true, Opcode::ping, 125, 2}},
      {"close", bytes({0x88, 2}), HeaderRead::ok, {true, Opcode::close, 2, 2}},
      {"pong", bytes({0x8A, 0}), HeaderRead::ok, {true, Opcode::pong, 0, 2}},
      {"empty", "", HeaderRead::incomplete},
      {"one byte", bytes({0x81}), HeaderRead::incomplete},
      {"16-bit length cut", bytes({0x81, 126, 1}), HeaderRead::incomplete},
      {"64-bit length cut", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0}), HeaderRead::incomplete},
      {"reserved 0x40", bytes({0xC1, 0}), HeaderRead::invalid},
      {"reserved 0x20", bytes({0xA1, 0}), HeaderRead::invalid},
      {"reserved 0x10", bytes({0x91, 0}), HeaderRead::invalid},
      {"reserved on a continuation", bytes({0x40, 0}), HeaderRead::invalid},
      {"masked", bytes({0x81, 0x85, 1, 2, 3, 4}), HeaderRead::invalid},
      {"masked, empty", bytes({0x8A, 0x80}), HeaderRead::invalid},
      {"ping over 125", bytes({0x89, 126, 0, 126}), HeaderRead::invalid},
      {"ping over 125, length cut", bytes({0x89, 126}), HeaderRead::invalid},
      {"close over 125", bytes({0x88, 127, 0, 0, 0, 0, 0, 1, 0, 0}), HeaderRead::invalid},
      {"fragmented ping", bytes({0x09, 0}), HeaderRead::invalid},
      {"fragmented close", bytes({0x08, 2}), HeaderRead::invalid},
      {"fragmented pong", bytes({0x0A, 0}), HeaderRead::invalid},
      {"top bit of a 64-bit length", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 1, 0, 0}),
       HeaderRead::invalid},
      {"16-bit length under 126", bytes({0x81, 126, 0, 125}), HeaderRead::invalid},
      {"64-bit length under 65536", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       HeaderRead::invalid},
  };
  // The ten opcodes with no meaning. The final bit is set and the length is 0, so nothing but the
  // opcode can be the reason for refusal.
  for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    cases.push_back({"opcode " + std::to_string(op), bytes({0x80 | op, 0}), HeaderRead::invalid});
  }
  for (const Case& c : cases) {
    FrameHeader h;
    ASSERT_EQ(readServerHeader(c.in, h), c.want) << c.what;
    // The fields mean something only after ok, so other rows leave them out.
    if (c.want != HeaderRead::ok) continue;
    EXPECT_EQ(h.fin, c.fields.fin) << c.what;
    EXPECT_EQ(h.op, c.fields.op) << c.what;
    EXPECT_EQ(h.length, c.fields.length) << c.what;
    EXPECT_EQ(h.size, c.fields.size) << c.what;
  }
}

TEST(WsFrame, ClosePayloads) {
  struct Case {
    std::string in;
    bool valid;
    uint16_t code = 0;
    std::string reason{};
  };
  // 03 E8 is 1000 and 0F A0 is 4000. The invalid reasons are a lone E9, a three-byte character cut
  // after two bytes, and FF, which UTF-8 never uses.
  std::vector<Case> cases = {
      {"", true},  // no code at all
      {bytes({0x03}), false},
      {bytes({0x03, 0xE8}), true, 1000},
      {bytes({0x03, 0xE9}) + "going away", true, 1001, "going away"},
      {bytes({0x0F, 0xA0}) + "caf\xC3\xA9", true, 4000, "caf\xC3\xA9"},
      {bytes({0x03, 0xE8}) + "caf\xE9", false},
      {bytes({0x03, 0xE8}) + "cut \xE2\x82", false},
      {bytes({0x03, 0xF0, 0xFF}), false},
  };
  // These and the refused codes below meet at the edges of the ranges: 1014 and 1015, 2999 and
  // 3000, 4999 and 5000.
  for (int code : {1002, 1003, 1007, 1008, 1009, 1010, 1011, 1014, 3000, 4999}) {
    cases.push_back({bytes({code >> 8, code & 0xFF}), true, static_cast<uint16_t>(code)});
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({bytes({code >> 8, code & 0xFF}), false});
  }
  for (const Case& c : cases) {
    CloseFrame got = readClosePayload(c.in);
    // The input holds unprintable bytes, so a failure message shows it escaped.
    EXPECT_EQ(got.valid, c.valid) << ::testing::PrintToString(c.in);
    if (!c.valid) continue;
    EXPECT_EQ(got.code, c.code) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.reason, c.reason) << ::testing::PrintToString(c.in);
  }
}

TEST(WsFrame, MaskKeysDoNotRepeatAcrossBlocks) {
  MaskKeys keys;
  std::set<uint32_t> seen;
  // 2000 draws fill the 256-key block eight times. If a refill brought back the same block, the
  // set would stop at 256 keys.
  for (int i = 0; i < 2000; ++i) seen.insert(keys.next());
  EXPECT_GT(seen.size(), 1990u);  // 32-bit draws: a collision or two is chance, not a fault
}

}  // namespace
}  // namespace qz::tunnel
