/*
 * Holds output text up to a byte bound and has one thread write it out. Callers push under the
 * state's mutex; the thread takes a batch, writes it with the mutex released, then calls written()
 * so that those bytes stop counting. Once closing is set, the thread empties the queue before it
 * sets done.
 */
#include "line_queue.hpp"

#include <algorithm>

namespace qz {

namespace {
uint64_t lineCount(std::string_view text) {
  // Text without a newline counts as one line, since a count of 0 marks a text chunk, not a gap.
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
}
}  // namespace

bool LineQueue::push(Stream stream, std::string_view text) {
  if (text.empty()) return true;
  if (dropping_ || queued_ + taken_ + text.size() > bound_) {
    dropping_ = true;
    if (chunks_.empty() || chunks_.back().dropped == 0) chunks_.push_back({noticeStream_, {}, 0});
    chunks_.back().dropped += lineCount(text);
    return false;
  }
  queued_ += text.size();
  if (!chunks_.empty() && chunks_.back().dropped == 0 && chunks_.back().stream == stream) {
    chunks_.back().text += text;
  } else {
    chunks_.push_back({stream, std::string(text), 0});
  }
  return true;
}

std::vector<LineQueue::Chunk> LineQueue::take() {
  // A gap that is still growing stays, so that one stretch gets one count.
  auto end = dropping_ && !chunks_.empty() ? std::prev(chunks_.end()) : chunks_.end();
  std::vector<Chunk> out(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(end));
  chunks_.erase(chunks_.begin(), end);
  taken_ += queued_;
  queued_ = 0;
  return out;
}

void LineQueue::written() {
  taken_ = 0;
  // Gaps add no bytes to queued_. With a bound of 10, 5 queued bytes or fewer end the gap, and the
  // next take() returns it.
  if (dropping_ && queued_ <= bound_ / 2) dropping_ = false;
}

LineWriter::LineWriter(size_t bound, Stream noticeStream, Notice notice, Write write)
    : state_(std::make_shared<State>(bound, noticeStream, std::move(notice), std::move(write))) {
  // The thread holds its own reference to the state, not this, so the state outlives the object
  // after a detach.
  thread_ = std::thread([s = state_] { drain(s); });
}

LineWriter::~LineWriter() {
  if (thread_.joinable()) finish(defaultGrace);
}

bool LineWriter::push(Stream stream, std::string_view text) {
  std::lock_guard lock(state_->mu);
  if (state_->closing) return false;
  return state_->queue.push(stream, text);
}

void LineWriter::wake() {
  {
    std::lock_guard lock(state_->mu);
    state_->woken = true;
  }
  state_->cv.notify_all();
}

bool LineWriter::finish(std::chrono::milliseconds grace) {
  bool done = false;
  if (!thread_.joinable()) {
    std::lock_guard lock(state_->mu);
    // A repeated call only reads the flag, which a detached writer may have set since.
    return state_->done;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->closing = true;
    state_->cv.notify_all();
    done = state_->cv.wait_for(lock, grace, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

void LineWriter::drain(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->woken || s->closing; });
    // Cleared before the unlock, so a wake() during the write is kept for the next pass.
    s->woken = false;
    std::vector<LineQueue::Chunk> chunks = s->queue.take();
    lock.unlock();
    // Failures are not reported: there is nowhere left to report them.
    for (const auto& c : chunks)
      (void)s->write(c.stream, c.dropped ? s->notice(c.dropped) : c.text);
    lock.lock();
    s->queue.written();
    // What came during the write, or a gap that has now ended, goes next.
    if (!s->queue.empty()) {
      s->woken = true;
    } else if (s->closing) {
      s->done = true;
      s->cv.notify_all();
      return;
    }
  }
}

}  // namespace qz
