// WebSocket frame headers and close payloads from the service, on arbitrary bytes: the reader
// accepts a header exactly when it breaks none of the protocol's rules (judged here byte by
// byte, apart from the reader) and what it accepts is the shortest encoding of what was read;
// a close payload is refused exactly when it breaks a rule, and one accepted is rebuilt byte
// for byte; a frame we write unmasks to its payload.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "ws_frame.hpp"

namespace {

using namespace qz::tunnel;

std::string headerFor(const FrameHeader& h) {
  std::string out(1, static_cast<char>((h.fin ? 0x80 : 0) | static_cast<int>(h.op)));
  if (h.length < 126) {
    out += static_cast<char>(h.length);
  } else if (h.length <= 0xFFFF) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(h.length >> shift);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(h.length >> shift);
  }
  return out;
}

// The first rule of a service's frame header that the bytes break, "" when they break none,
// or nothing when they end before the header can be judged.
std::optional<std::string_view> brokenHeaderRule(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
  unsigned op = b0 & 0x0F;
  bool control = op >= 8;
  unsigned short7 = b1 & 0x7F;
  if (b0 & 0x40) return "reserved bit 0x40";
  if (b0 & 0x20) return "reserved bit 0x20";
  if (b0 & 0x10) return "reserved bit 0x10";
  if (b1 & 0x80) return "masked by the service";
  if ((op >= 3 && op <= 7) || op >= 11) return "unknown opcode";
  if (control && !(b0 & 0x80)) return "fragmented control frame";
  if (control && short7 > 125) return "control frame over 125 bytes";
  size_t digits = short7 == 126 ? 2 : short7 == 127 ? 8 : 0;
  if (in.size() < 2 + digits) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = 0; i < digits; ++i) length = length << 8 | static_cast<unsigned char>(in[2 + i]);
  if (digits == 8 && (length >> 63) != 0) return "64-bit length with its top bit set";
  if ((digits == 2 && length < 126) || (digits == 8 && length <= 0xFFFF)) {
    return "length not in its shortest form";
  }
  return "";
}

// Whether a close payload breaks a rule: one byte alone, a code no peer may send, or a reason
// that is not UTF-8.
bool closeBreaksARule(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1) return true;
  unsigned code = static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8 |
                  static_cast<unsigned char>(p[1]);
  bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                  (code >= 3000 && code <= 4999);
  return !sendable || !qz::fuzz::validUTF8(p.substr(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qz::fuzz::require;
  std::string_view input = qz::fuzz::asText(data, size);

  FrameHeader h;
  auto broken = brokenHeaderRule(input);
  switch (readServerHeader(input, h)) {
    case HeaderRead::ok:
      require(broken && broken->empty(), "a header accepted breaks no rule", input);
      require(h.size <= input.size() && input.substr(0, h.size) == headerFor(h),
              "a header read is the shortest encoding of its fields", input);
      break;
    case HeaderRead::incomplete:
      require(!broken, "a header is incomplete only when it cannot be judged yet", input);
      require(input.size() < 10, "ten bytes always decide a header", input);
      break;
    case HeaderRead::invalid:
      require(broken && !broken->empty(), "a header refused breaks a rule", input);
      break;
  }

  CloseFrame c = readClosePayload(input);
  require(c.valid != closeBreaksARule(input), "a close payload is refused when it breaks a rule",
          input);
  if (c.valid) {
    require(c.reason == input.substr(std::min<size_t>(input.size(), 2)),
            "a valid close payload's reason is the rest of it", input);
  }
  if (c.valid && c.code != 0 && c.reason.size() <= 123) {
    require(closePayload(c.code, c.reason) == input, "a valid close payload is rebuilt", input);
  }

  uint32_t key = 0;
  std::memcpy(&key, data, std::min<size_t>(size, 4));
  std::string frame;
  appendFrame(frame, Opcode::binary, input, key);
  require(readServerHeader(frame, h) == HeaderRead::invalid,
          "our masked frames are not a "
          "service's",
          frame);
  const auto* k = reinterpret_cast<const unsigned char*>(&key);
  std::string payload = frame.substr(frame.size() - input.size());
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ k[i % 4]);
  require(payload == input, "a frame we write unmasks to its payload", input);
  return 0;
}
