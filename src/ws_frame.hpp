#pragma once
// The tunnel's WebSocket framing, client side: frames written straight into the outgoing
// buffer and read straight out of the incoming one, so that a batch of messages costs one
// write and one read, not an operation each. The opening handshake's keys are here too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::tunnel {

enum class Opcode : uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Close, ping and pong: whole in one frame, and allowed between the fragments of a message.
bool isControl(Opcode op);

// Close codes the tunnel sends or acts on.
namespace closeCode {
inline constexpr uint16_t normal = 1000;
inline constexpr uint16_t protocolError = 1002;
inline constexpr uint16_t badPayload = 1007;
inline constexpr uint16_t policy = 1008;
inline constexpr uint16_t tooBig = 1009;
}  // namespace closeCode

// Masking keys from the strong random source, drawn a block at a time: a peer must not be
// able to predict the next one.
class MaskKeys {
 public:
  uint32_t next();

 private:
  std::array<uint32_t, 256> block_{};
  size_t used_ = block_.size();
};

// Appends payload to out as one whole (final, unfragmented) frame masked with key.
void appendFrame(std::string& out, Opcode op, std::string_view payload, uint32_t key);
// A close frame's payload: the code, then the reason cut to what a control frame holds;
// empty for code 0 (none).
std::string closePayload(uint16_t code, std::string_view reason);

struct FrameHeader {
  bool fin = false;
  Opcode op = Opcode::continuation;
  uint64_t length = 0;  // of the payload
  size_t size = 0;      // of the header itself
};

enum class HeaderRead { incomplete, ok, invalid };

// Reads the header of a frame from the service at the front of data. Invalid: a masked frame,
// extension bits, an unknown opcode, a fragmented or over-long control frame, or a length not
// in its shortest form.
HeaderRead readServerHeader(std::string_view data, FrameHeader& h);

// The close frame a service sent: its code (none when empty) and reason, or invalid.
struct CloseFrame {
  bool valid = true;
  uint16_t code = 0;
  std::string reason;
};
CloseFrame readClosePayload(std::string_view payload);

// The opening handshake: a fresh key for the request, and the answer that proves the
// service read it.
std::string handshakeKey(MaskKeys& keys);
std::string handshakeAccept(std::string_view key);

}  // namespace qz::tunnel
