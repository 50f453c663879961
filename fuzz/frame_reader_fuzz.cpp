// The service's frames, on arbitrary bytes read as the session reads them (every event taken
// before the next read, our close after a fault, nothing after the end): the reader never asks
// for more while it holds a whole frame, never gives back bytes it has taken, never returns a
// message over its limit, and the same bytes give the same events however the reads split.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame_reader.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace qz::tunnel;
using Kind = FrameReader::Kind;

// The most a reader that asks for more may hold: all but the last byte of a control frame.
constexpr size_t mostHeldWaiting = 2 + 125 - 1;

// Each event as text, with the payload of a message or ping and the close's code and reason.
std::string describe(const FrameReader& r, const FrameReader::Event& e) {
  std::string out = std::to_string(static_cast<int>(e.kind));
  if (e.kind == Kind::message || e.kind == Kind::ping) out += ":" + std::string(r.payload());
  if (e.kind == Kind::close) {
    out += ":" + std::to_string(e.close.valid) + ":" + std::to_string(e.close.code) + ":" +
           e.close.reason;
  }
  return out;
}

std::vector<std::string> eventsOf(std::string_view input, size_t limit, size_t chunk) {
  FrameReader r(limit);
  std::vector<std::string> got;
  uint64_t fed = 0, used = 0;
  for (;;) {
    FrameReader::Event e = r.next();
    qz::fuzz::require(fed - r.pending() >= used, "taken bytes are never given back");
    used = fed - r.pending();
    if (e.kind == Kind::needMore) {
      qz::fuzz::require(r.pending() <= mostHeldWaiting, "asks for more only without a frame");
      if (input.empty()) return got;
      std::span<char> to = r.space();
      qz::fuzz::require(!to.empty(), "there is always room for more");
      size_t n = std::min({to.size(), chunk, input.size()});
      std::memcpy(to.data(), input.data(), n);
      r.filled(n);
      input.remove_prefix(n);
      fed += n;
      continue;
    }
    if (e.kind == Kind::message) {
      qz::fuzz::require(r.payload().size() <= limit, "no message over the limit");
    }
    got.push_back(describe(r, e));
    if (e.kind == Kind::invalid || e.kind == Kind::close) return got;
    if (e.kind == Kind::tooBig || e.kind == Kind::badText) r.skipMessages();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit (one that large payloads reach straight into the message,
  // or a small one) and the size of the reads that split the rest, from one byte on.
  const uint8_t knobs = data[0];
  const size_t limit = (knobs & 1) != 0 ? FrameReader::readChunk + 4096 : 100;
  const size_t chunk = 1 + (knobs >> 1);
  std::string_view input = qz::fuzz::asText(data + 1, size - 1);

  qz::fuzz::require(eventsOf(input, limit, chunk) == eventsOf(input, limit, SIZE_MAX),
                    "any split reads the same events", input);
  return 0;
}
