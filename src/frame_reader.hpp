#pragma once
// The service's side of the tunnel, frame by frame, without any I/O of its own: bytes go in
// (the caller reads into space() and reports filled(), or hands them to feed()), and next()
// turns them into events: a whole message, a ping to answer, the service's close, or a fault.
// Fragments join into their message and pongs are dropped. A large rest of a payload is read
// straight into the message's own storage, not through the buffer.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ws_frame.hpp"

namespace qz::tunnel {

class FrameReader {
 public:
  enum class Kind { needMore, message, ping, close, tooBig, invalid, badText };
  struct Event {
    Kind kind = Kind::needMore;
    CloseFrame close;  // close
  };

  // Bytes asked of the connection per read: one read brings in many small messages.
  static constexpr size_t readChunk = 64u << 10;
  // A rest of a payload of readChunk or more is read straight into the message's own
  // storage, at most this much per read; a string kept from a message larger than this is
  // freed.
  static constexpr size_t directRead = 1u << 20;

  // Messages whose payload adds up to more than limit bytes are refused (tooBig).
  explicit FrameReader(size_t limit) : limit_(limit) {}

  // The next event from the bytes already in. After invalid, nothing more is framed.
  Event next();

  // Where the next bytes from the connection go; filled(n) then says how many came.
  std::span<char> space();
  void filled(size_t n);
  // Takes bytes that are already in memory.
  void feed(std::string_view bytes);
  // Drops every byte held and not yet framed: what follows a broken frame is not read.
  void discard();
  // Bytes held in the buffer and not yet taken; never a whole frame when next() asks for more.
  size_t pending() const { return in_.size() - taken_; }

  // From our close on: messages that begin from now are skipped, none too big.
  void skipMessages() { closing_ = true; }

  // The payload of the message or ping just returned. It is valid until the next call;
  // when it is in text() (true when inText()), the caller may take that storage.
  std::string_view payload() const { return inText_ ? std::string_view(text_) : view_; }
  bool inText() const { return inText_; }
  std::string& text() { return text_; }

 private:
  static Event of(Kind k) { return Event{k, {}}; }
  std::string_view buffered() const;
  void takeReturned();
  bool takePayload();
  std::optional<Event> control(const FrameHeader& h);
  std::optional<Event> dataFrame(const FrameHeader& h);
  void beginPayload(const FrameHeader& h);
  void startText();
  std::optional<Event> finish(bool inText);

  size_t limit_;
  boost::beast::flat_buffer in_;  // read and not yet framed
  std::string text_;              // a message that did not arrive whole in one read
  std::string_view view_;         // a message or ping where it lies in the buffer
  bool inText_ = false;
  size_t taken_ = 0;                     // buffered bytes of the event last returned
  size_t directAt_ = std::string::npos;  // where space() handed out text_ for a direct read
  Opcode op_ = Opcode::text;
  uint64_t size_ = 0;        // of the message so far
  bool inPayload_ = false;   // a frame's header is read and its payload not yet all taken
  uint64_t remaining_ = 0;   // of the current frame's payload, not yet taken
  bool assembling_ = false;  // a message has begun and not ended
  bool skipping_ = false;    // the current message is dropped
  bool closing_ = false;     // messages that begin are dropped
};

}  // namespace qz::tunnel
