#pragma once
// Lines on their way to standard output and standard error, written by a thread of their
// own: a terminal or pipe that does not drain holds up nothing but its own output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console.hpp"
#include "error.hpp"

namespace qz {

// The lines waiting to be written, in the order given, at most bound bytes of them counting
// those being written. A line that finds no room is dropped and counted; once one is, every
// line is until the output has drained to half the bound, so a reader that lags loses one
// stretch of lines, not a line here and there. The count of a stretch takes its place in
// the order, as a gap that the writer reports. Not thread-safe on its own.
class LineQueue {
 public:
  using Stream = platform::StdStream;
  // Whole lines for one stream, or (dropped > 0) a gap of that many lines, reported on the
  // notice stream.
  struct Chunk {
    Stream stream;
    std::string text;
    uint64_t dropped = 0;
  };

  LineQueue(size_t bound, Stream noticeStream) : bound_(bound), noticeStream_(noticeStream) {}

  // Queues text (whole lines) for stream; false when it was dropped.
  bool push(Stream stream, std::string_view text);
  // Everything waiting, in order, consecutive lines of one stream joined, but for a gap
  // that is still growing; it still counts against the bound until written().
  std::vector<Chunk> take();
  // What the last take() returned is out.
  void written();
  bool empty() const { return chunks_.empty(); }

 private:
  size_t bound_;
  Stream noticeStream_;
  std::deque<Chunk> chunks_;
  size_t queued_ = 0;  // bytes in chunks_
  size_t taken_ = 0;   // bytes being written
  bool dropping_ = false;
};

// A LineQueue drained by a thread that does the blocking writes, one write per chunk.
class LineWriter {
 public:
  using Stream = platform::StdStream;
  using Write = std::function<Status(Stream, std::string_view)>;
  // The line that reports a gap of that many dropped lines.
  using Notice = std::function<std::string(uint64_t dropped)>;

  LineWriter(size_t bound, Stream noticeStream, Notice notice, Write write = platform::writeStd);
  // Finishes, if finish() was not called.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues text (whole lines) without waking the writer; false when it was dropped.
  bool push(Stream stream, std::string_view text);
  // Has the writer write what is queued.
  void wake();
  // Takes no more lines and waits at most grace for the queued ones to be written; true when
  // they were. A writer that is still stuck in a write then is left to end with the process,
  // which must not wait for ever on an output that nobody reads.
  bool finish(std::chrono::milliseconds grace);

  static constexpr std::chrono::milliseconds defaultGrace{500};

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    LineQueue queue;
    bool woken = false;
    bool closing = false;
    bool done = false;  // the writer has written everything and ended
    Notice notice;
    Write write;
    State(size_t bound, Stream noticeStream, Notice n, Write w)
        : queue(bound, noticeStream), notice(std::move(n)), write(std::move(w)) {}
  };
  static void drain(const std::shared_ptr<State>& s);

  // Shared with the thread, which may outlive this object when left behind.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qz
