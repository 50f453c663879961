// WebSocket frame headers and close payloads from the service, on arbitrary bytes: what reads
// as a header is exactly the shortest encoding of what was read, a close payload that reads
// as valid is rebuilt byte for byte, and a frame we write unmasks to its payload.

#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qz::fuzz::require;
  std::string_view input = qz::fuzz::asText(data, size);

  FrameHeader h;
  switch (readServerHeader(input, h)) {
    case HeaderRead::ok:
      require(h.size <= input.size() && input.substr(0, h.size) == headerFor(h),
              "a header read is the shortest encoding of its fields", input);
      require(static_cast<int>(h.op) < 8 || (h.fin && h.length <= 125),
              "a control frame read is whole and short", input);
      break;
    case HeaderRead::incomplete:
      require(input.size() < 10, "ten bytes always decide a header", input);
      break;
    case HeaderRead::invalid:
      break;
  }

  CloseFrame c = readClosePayload(input);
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
