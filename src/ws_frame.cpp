/*
 * Builds masked client frames and takes apart unmasked server ones, working on byte strings and
 * leaving the socket to the caller. To send, a key drawn from MaskKeys goes to appendFrame with
 * the payload, which for a close comes from closePayload. To receive, readServerHeader gives the
 * sizes of header and payload, and readClosePayload checks the body of a close. The only state
 * kept between calls is the block of keys in MaskKeys.
 */
#include "ws_frame.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "base64.hpp"
#include "text.hpp"

namespace qz::tunnel {

uint32_t MaskKeys::next() {
  // used_ starts at the block's size, so the first call fills the block too; each fill of 1024
  // bytes then serves 256 calls. Nothing locks the block, so two threads must not share one object
  // without their own locking.
  if (used_ == block_.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(block_.data());
    int size = static_cast<int>(sizeof block_);
    if (RAND_bytes(bytes, size) != 1) {
      std::random_device device;  // the system's own source, when the library's fails
      for (uint32_t& k : block_) k = device();
    }
    used_ = 0;
  }
  return block_[used_++];
}

namespace {

constexpr unsigned char finBit = 0x80;
constexpr unsigned char maskBit = 0x80;
// Also the longest length the 7-bit field can state itself: 126 and 127 announce the longer forms.
constexpr size_t maxControlPayload = 125;

}  // namespace

bool isControl(Opcode op) {
  return static_cast<uint8_t>(op) >= 8;
}

void appendFrame(std::string& out, Opcode op, std::string_view payload, uint32_t key) {
  // The largest header: 2 bytes, an 8-byte length and the 4-byte key.
  unsigned char head[14];
  size_t n = payload.size();
  size_t h = 0;
  head[h++] = static_cast<unsigned char>(finBit | static_cast<uint8_t>(op));
  // The shortest length form is the only one a peer accepts.
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    // The length follows high byte first: 126 is written as FE 00 7E.
    head[h++] = maskBit | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[h++] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> shift);
    }
  }
  std::memcpy(head + h, &key, 4);  // the key's bytes in the order they mask the payload
  h += 4;

  // Growing out may move its buffer, so payload must not point into out.
  size_t at = out.size();
  out.resize(at + h + n);
  char* dst = out.data() + at;
  std::memcpy(dst, head, h);
  dst += h;
  // Eight bytes at a time, then the rest byte by byte, each XORed with its key byte.
  uint64_t key8 = (static_cast<uint64_t>(key) << 32) | key;
  // The word loop stops at a multiple of 8, so the tail starts again at key byte 0: 17 bytes take
  // two words and then one byte. Both halves of key8 are the same key, which makes the result
  // independent of the machine's byte order. The memcpy calls allow unaligned addresses.
  const char* src = payload.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key8;
    std::memcpy(dst + i, &word, 8);
  }
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(&key);
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ keyBytes[i % 4]);
}

std::string closePayload(uint16_t code, std::string_view reason) {
  if (code == 0) return {};  // a close without a code, answered in kind
  std::string p;
  // High byte first: 1000 becomes 03 E8.
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  // The code takes 2 of the 125 bytes, leaving 123 for the reason. That cut can split a character,
  // so bytes come off the end until the rest is valid.
  reason = reason.substr(0, maxControlPayload - 2);
  // Never end on part of a character.
  while (!reason.empty() && !validUTF8(reason)) reason.remove_suffix(1);
  p += reason;
  return p;
}

HeaderRead readServerHeader(std::string_view data, FrameHeader& h) {
  // Nothing is consumed, so after incomplete the caller can try again with the same bytes and more
  // behind them. Only ok fills h completely: fin and op may already be set on the other answers,
  // length and size are not.
  if (data.size() < 2) return HeaderRead::incomplete;
  auto b0 = static_cast<unsigned char>(data[0]);
  auto b1 = static_cast<unsigned char>(data[1]);
  if ((b0 & 0x70) != 0 || (b1 & maskBit) != 0) return HeaderRead::invalid;
  h.fin = (b0 & finBit) != 0;
  h.op = static_cast<Opcode>(b0 & 0x0F);
  switch (h.op) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      break;
    default:
      return HeaderRead::invalid;
  }
  uint64_t len = b1 & 0x7F;
  // Decided from the first two bytes, before any longer length arrives.
  if (isControl(h.op) && (!h.fin || len > maxControlPayload)) return HeaderRead::invalid;
  size_t size = 2;
  if (len == 126) {
    if (data.size() < 4) return HeaderRead::incomplete;
    len = (static_cast<uint64_t>(static_cast<unsigned char>(data[2])) << 8) |
          static_cast<unsigned char>(data[3]);
    // 81 7E 00 7D spells out 125, which fits the 7-bit form, so it is refused.
    if (len < 126) return HeaderRead::invalid;
    size = 4;
  } else if (len == 127) {
    if (data.size() < 10) return HeaderRead::incomplete;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(data[i]);
    // The top bit of a 64-bit length must be zero.
    if (len <= 0xFFFF || (len >> 63) != 0) return HeaderRead::invalid;
    size = 10;
  }
  h.length = len;
  h.size = size;
  return HeaderRead::ok;
}

namespace {

// Codes a peer may send; the rest are reserved, or only ever reported locally.
bool sendableCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

CloseFrame readClosePayload(std::string_view payload) {
  CloseFrame c;
  // No payload is a valid close with code 0, which closePayload turns back into an empty payload.
  // A single byte cannot hold a code and is invalid.
  if (payload.empty()) return c;
  if (payload.size() == 1) return CloseFrame{false, 0, {}};
  c.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                 static_cast<unsigned char>(payload[1]));
  std::string_view reason = payload.substr(2);
  if (!sendableCloseCode(c.code) || !validUTF8(reason)) return CloseFrame{false, 0, {}};
  c.reason = std::string(reason);
  return c;
}

std::string handshakeKey(MaskKeys& keys) {
  std::string raw;
  // Four 32-bit keys make the 16 random bytes the handshake asks for, 24 characters in base64.
  for (int i = 0; i < 4; ++i) {
    uint32_t k = keys.next();
    raw.append(reinterpret_cast<const char*>(&k), sizeof k);
  }
  return encodeBase64(raw);
}

std::string handshakeAccept(std::string_view key) {
  // The fixed string of the WebSocket standard. It is joined to the key's base64 text as sent, not
  // to the 16 bytes behind it.
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined = std::string(key) + std::string(guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace qz::tunnel
