#include "frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "text.hpp"

namespace qz::tunnel {

FrameReader::Event FrameReader::next() {
  takeReturned();
  for (;;) {
    if (inPayload_) {
      if (!takePayload()) return of(Kind::needMore);
      inPayload_ = false;
      if (assembling_) continue;  // more fragments to come
      if (auto done = finish(true)) return *done;
      continue;
    }
    FrameHeader h;
    auto head = readServerHeader(buffered(), h);
    if (head == HeaderRead::invalid) return of(Kind::invalid);
    if (head == HeaderRead::incomplete) return of(Kind::needMore);
    if (auto e = isControl(h.op) ? control(h) : dataFrame(h)) return *e;
  }
}

std::span<char> FrameReader::space() {
  takeReturned();
  if (inPayload_ && remaining_ >= readChunk && !skipping_ && in_.size() == 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, directRead));
    directAt_ = text_.size();
    // Room the read overwrites: nothing is written into it first.
    text_.resize_and_overwrite(directAt_ + want, [](char*, size_t n) { return n; });
    return {text_.data() + directAt_, want};
  }
  auto b = in_.prepare(readChunk);
  return {static_cast<char*>(b.data()), b.size()};
}

void FrameReader::filled(size_t n) {
  if (directAt_ == std::string::npos) {
    in_.commit(n);
    return;
  }
  text_.resize(directAt_ + n);
  remaining_ -= n;
  directAt_ = std::string::npos;
}

void FrameReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> to = space();
    size_t n = std::min(to.size(), bytes.size());
    std::memcpy(to.data(), bytes.data(), n);
    filled(n);
    bytes.remove_prefix(n);
  }
}

void FrameReader::discard() {
  taken_ = 0;
  in_.clear();
}

std::string_view FrameReader::buffered() const {
  auto b = in_.data();
  return {static_cast<const char*>(b.data()), b.size()};
}

// The bytes of the event last returned go once the caller is done with them.
void FrameReader::takeReturned() {
  in_.consume(std::exchange(taken_, 0));
}

// Takes what is buffered of the current frame's payload; false while some is still to come.
bool FrameReader::takePayload() {
  if (remaining_ > 0 && in_.size() > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in_.size()));
    if (!skipping_) text_.append(buffered().substr(0, n));
    in_.consume(n);
    remaining_ -= n;
  }
  return remaining_ == 0;
}

// A control frame, once whole: the close and pings come out, pongs are dropped.
std::optional<FrameReader::Event> FrameReader::control(const FrameHeader& h) {
  if (in_.size() < h.size + h.length) return of(Kind::needMore);
  std::string_view payload = buffered().substr(h.size, h.length);
  if (h.op == Opcode::close) {
    Event e{Kind::close, readClosePayload(payload)};
    in_.consume(h.size + h.length);
    return e;
  }
  if (h.op == Opcode::ping) {
    view_ = payload;
    inText_ = false;
    taken_ = h.size + h.length;
    return of(Kind::ping);
  }
  in_.consume(h.size + h.length);
  return std::nullopt;
}

// A frame of a message: it begins or continues one, and a whole message already read is
// used where it lies.
std::optional<FrameReader::Event> FrameReader::dataFrame(const FrameHeader& h) {
  if ((h.op == Opcode::continuation) != assembling_) return of(Kind::invalid);
  if (h.op != Opcode::continuation) {
    op_ = h.op;
    size_ = 0;
    skipping_ = closing_;
    if (!skipping_) startText();
  }
  size_ += h.length;
  if (!skipping_ && size_ > limit_) {
    // The rest of the message is skipped while the close goes out.
    skipping_ = true;
    beginPayload(h);
    return of(Kind::tooBig);
  }
  if (h.fin && h.op != Opcode::continuation && !skipping_ && in_.size() >= h.size + h.length) {
    view_ = buffered().substr(h.size, h.length);
    taken_ = h.size + h.length;
    return finish(false);
  }
  // The payload follows, from the buffer or straight from the connection (space()).
  beginPayload(h);
  if (!skipping_) text_.reserve(text_.size() + h.length);
  return std::nullopt;
}

// The frame's header is taken; its payload comes next.
void FrameReader::beginPayload(const FrameHeader& h) {
  in_.consume(h.size);
  remaining_ = h.length;
  inPayload_ = true;
  assembling_ = !h.fin;
}

void FrameReader::startText() {
  text_.clear();
  if (text_.capacity() > directRead) text_ = std::string();  // after a large message
}

// The message just completed, or a fault when a text message is not UTF-8; nothing when
// it is skipped.
std::optional<FrameReader::Event> FrameReader::finish(bool inText) {
  if (skipping_) return std::nullopt;
  inText_ = inText;
  if (op_ == Opcode::text && !validUTF8(payload())) return of(Kind::badText);
  return of(Kind::message);
}

}  // namespace qz::tunnel
