/*
 * Builds WebSocket frames byte by byte, runs them through a FrameReader and compares the events
 * that come out, written as text, with a list of expected strings. The reading helper keeps the
 * order the reader needs: next() until it asks for more, then space(), a copy, and filled(). The
 * table of framing cases runs at several read sizes, because where a read cuts the bytes must not
 * change the events. A second test follows one payload of 3 MiB to show that its tail bypasses the
 * buffer.
 */
#include "frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace qz::tunnel {
namespace {

// A frame as the service sends it: unmasked. bits adds header bits (reserved, mask).
std::string frame(int op, std::string_view payload, bool fin = true, int bits = 0) {
  std::string f;
  // FIN, the extra bits and the opcode share the first byte: an unfragmented text frame starts
  // 0x81, and with bits 0x40 it starts 0xC1.
  f += static_cast<char>((fin ? 0x80 : 0) | bits | op);
  const uint64_t n = payload.size();
  // Picks the shortest length form, as the protocol demands: 125 fits in the one byte, 300 becomes
  // 0x7E 0x01 0x2C. Cases that need an overlong form spell out their header with raw().
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += '\x7E';
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += '\x7F';
    // Most significant byte first, so 70,000 goes out as 00 00 00 00 00 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  return f + std::string(payload);
}

// Takes ints so that values above 0x7F and zeros can be listed plainly; a string literal would end
// at the first zero.
std::string raw(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// Needs the reader as well as the event, since a payload stays in the reader. Call it before the
// next next() or space(), which may drop those bytes.
std::string describe(const FrameReader& r, const FrameReader::Event& e) {
  using Kind = FrameReader::Kind;
  // Indexed by the value of Kind, so the order here must follow the enum.
  static constexpr std::array<std::string_view, 7> names = {
      "needs more", "message", "ping", "close", "too big", "invalid", "bad text"};
  std::string out(names[static_cast<size_t>(e.kind)]);
  if (e.kind == Kind::message || e.kind == Kind::ping) out += " " + std::string(r.payload());
  if (e.kind == Kind::close && !e.close.valid) out += " invalid";
  // An empty close payload counts as valid with code 0 and no reason, which gives "close 0 " with
  // its trailing space.
  if (e.kind == Kind::close && e.close.valid) {
    out += " " + std::to_string(e.close.code) + " " + e.close.reason;
  }
  return out;
}

// The events of input read as the session reads it: at most chunk bytes a read, every event
// taken before the next read, our close after a fault, and nothing after the end.
std::vector<std::string> eventsOf(std::string_view input, size_t limit, size_t chunk) {
  FrameReader r(limit);
  std::vector<std::string> got;
  for (;;) {
    // Drained before more is read because space() also releases the bytes of the last event.
    for (auto e = r.next(); e.kind != FrameReader::Kind::needMore; e = r.next()) {
      got.push_back(describe(r, e));
      // An invalid frame is not consumed, so calling next() again would meet the same header and
      // this loop would not end.
      if (e.kind == FrameReader::Kind::invalid || e.kind == FrameReader::Kind::close) return got;
      if (e.kind == FrameReader::Kind::tooBig || e.kind == FrameReader::Kind::badText) {
        // Later messages are now dropped, while pings and the close still come out, as the
        // over-the-limit case expects.
        r.skipMessages();
      }
    }
    // Tested only after next() has asked for more, so events from the last read are collected too.
    if (input.empty()) break;
    std::span<char> to = r.space();
    size_t n = std::min({to.size(), chunk, input.size()});
    std::memcpy(to.data(), input.data(), n);
    r.filled(n);
    input.remove_prefix(n);
  }
  // Bytes of a frame cut short: the header 81 7E 01 lacks its second length byte and leaves
  // "pending 3".
  if (r.pending() > 0) got.push_back("pending " + std::to_string(r.pending()));
  return got;
}

TEST(FrameReader, FramingRules) {
  struct Case {
    std::string what;
    std::string in;
    std::vector<std::string> want;
    size_t limit = 100;
  };
  const std::string big(70'000, 'b');  // over one read, in the 64-bit length form
  // One character in three bytes. Split over fragments, no piece is valid alone, so the check has
  // to run on the joined message.
  const std::string euro = "\xE2\x82\xAC";
  // Close codes are two bytes, high byte first: 0x03 0xF0 is 3 * 256 + 240 = 1008. The limit
  // counts a whole message: fragments of 60 and 41 make 101, over 100, and the fault comes at the
  // second header, after the ping between them.
  std::vector<Case> cases = {
      {"text", frame(1, "{}"), {"message {}"}},
      {"binary is not checked as text", frame(2, "\xFF"), {"message \xFF"}},
      {"empty message", frame(1, ""), {"message "}},
      {"many frames in one read",
       frame(1, "a") + frame(9, "p") + frame(2, "b") + frame(1, "c"),
       {"message a", "ping p", "message b", "message c"}},
      {"fragments join",
       frame(1, "he", false) + frame(0, "l", false) + frame(0, "", false) + frame(0, "lo"),
       {"message hello"}},
      {"controls between fragments",
       frame(1, "he", false) + frame(9, "p1") + frame(10, "pong") + frame(0, "llo"),
       {"ping p1", "message hello"}},
      {"pongs are dropped", frame(10, "x") + frame(1, "a"), {"message a"}},
      {"ping of 125", frame(9, std::string(125, 'p')), {"ping " + std::string(125, 'p')}},
      {"continuation first", frame(0, "x"), {"invalid"}},
      {"new message mid-message", frame(1, "a", false) + frame(1, "b"), {"invalid"}},
      {"fragmented ping", frame(9, "p", false), {"invalid"}},
      {"fragmented close", frame(8, "", false), {"invalid"}},
      {"ping over 125", frame(9, std::string(126, 'p')), {"invalid"}},
      {"masked", frame(1, "abcd", true).replace(1, 1, raw({0x84})), {"invalid"}},
      {"reserved 0x40", frame(1, "a", true, 0x40), {"invalid"}},
      {"reserved 0x20", frame(1, "a", true, 0x20), {"invalid"}},
      {"reserved 0x10 on a continuation",
       frame(1, "a", false) + frame(0, "b", true, 0x10),
       {"invalid"}},
      {"a broken frame ends the reading",
       frame(1, "a") + raw({0x83, 0}) + frame(1, "b"),
       {"message a", "invalid"}},
      {"16-bit length",
       frame(1, std::string(300, 'x')),
       {"message " + std::string(300, 'x')},
       1000},
      {"16-bit length under 126", raw({0x81, 126, 0, 125}) + std::string(125, 'x'), {"invalid"}},
      {"64-bit length", frame(1, big), {"message " + big}, 1u << 20},
      {"64-bit length under 65536", raw({0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), {"invalid"}},
      {"64-bit length with the top bit", raw({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), {"invalid"}},
      {"largest 64-bit length is too big",
       raw({0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {"too big"}},
      {"at the limit", frame(1, std::string(100, 'x')), {"message " + std::string(100, 'x')}},
      {"over the limit: the rest is skipped, then our close skips what follows",
       frame(1, std::string(101, 'x')) + frame(1, "after") + frame(9, "p") + frame(8, ""),
       {"too big", "ping p", "close 0 "}},
      {"fragments each under the limit",
       frame(1, std::string(60, 'x'), false) + frame(9, "p") + frame(0, std::string(41, 'x')),
       {"ping p", "too big"}},
      {"UTF-8 across fragments",
       frame(1, euro.substr(0, 1), false) + frame(0, euro.substr(1, 1), false) +
           frame(0, euro.substr(2)),
       {"message " + euro}},
      {"text not UTF-8", frame(1, "caf\xE9") + frame(1, "skipped"), {"bad text"}},
      {"text ending inside a character",
       frame(1, euro.substr(0, 2), false) + frame(0, ""),
       {"bad text"}},
      {"close without a code", frame(8, "") + frame(1, "unread"), {"close 0 "}},
      {"close with a code and reason",
       frame(8, raw({0x03, 0xF0}) + "policy"),
       {"close 1008 policy"}},
      {"close of one byte", frame(8, raw({0x03})), {"close invalid"}},
      {"close with a reserved code", frame(8, raw({0x03, 0xED})), {"close invalid"}},
      {"close with a reason not UTF-8", frame(8, raw({0x03, 0xE8, 0xFF})), {"close invalid"}},
      {"a cut header waits", raw({0x81, 126, 1}), {"pending 3"}},
      {"a cut control frame waits", frame(9, "ping").substr(0, 4), {"pending 4"}},
  };
  // The opcodes that the protocol leaves undefined; 0, 1, 2, 8, 9 and 10 are the ones in use.
  for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    cases.push_back({"opcode " + std::to_string(op), frame(op, ""), {"invalid"}});
  }
  for (const Case& c : cases) {
    // Single bytes cut every header and payload at each possible place; SIZE_MAX leaves the span
    // from space() as the only bound.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      EXPECT_EQ(eventsOf(c.in, c.limit, chunk), c.want) << c.what << ", read " << chunk;
    }
  }
}

TEST(FrameReader, ALargeRestOfAPayloadIsReadStraightIntoTheMessage) {
  const std::string payload(3 * FrameReader::directRead, 'z');
  const std::string f = frame(2, payload);
  // A payload exactly at the limit is accepted; only more is too big.
  FrameReader r(payload.size());
  // These 65,536 bytes are the 10-byte header and 65,526 of payload. next() moves that payload
  // into the message and empties the buffer, without which space() would not hand out the
  // message's storage.
  r.feed(std::string_view(f).substr(0, FrameReader::readChunk));
  EXPECT_EQ(r.next().kind, FrameReader::Kind::needMore);
  EXPECT_EQ(r.pending(), 0u);
  std::string_view rest = std::string_view(f).substr(FrameReader::readChunk);
  size_t reads = 0;
  for (; !rest.empty(); ++reads) {
    std::span<char> to = r.space();
    // The span lies in the message's own storage, at most directRead at a time.
    ASSERT_GE(to.data(), r.text().data());
    ASSERT_LE(to.size(), FrameReader::directRead);
    size_t n = std::min(to.size(), rest.size());
    std::memcpy(to.data(), rest.data(), n);
    r.filled(n);
    rest.remove_prefix(n);
  }
  // The remaining 3,080,202 bytes take two reads of 1,048,576 and one of 983,050. Through the
  // buffer, at 64 KiB a read, it would be 48.
  EXPECT_EQ(reads, 3u);
  ASSERT_EQ(r.next().kind, FrameReader::Kind::message);
  EXPECT_TRUE(r.inText());
  EXPECT_EQ(r.payload(), payload);
}

}  // namespace
}  // namespace qz::tunnel
