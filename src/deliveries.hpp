#pragma once
// The webhooks of a tunnel session on their way to the local server: a fixed number in
// flight, the rest waiting in arrival order, and the reader held back when too many wait.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "proto/message.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// A delivery counts as in flight from its start until its response is in the outbox (or
// dropped), so that one that waits for the outbox's room holds its place too. Webhooks
// beyond the limit wait, holding no connection, and start in the order they arrived. What
// waits is bounded by count and by bytes: past either bound the reader must stop reading
// (readable() is false), so the service feels the back-pressure. The webhook that crosses
// a bound is still taken, since the reader holds it already.
class Deliveries {
 public:
  struct Waiting {
    std::unique_ptr<proto::Message> req;
    std::string forwardPath;
    size_t bytes = 0;  // what it held when it arrived (its message's size)
  };
  using Start = std::function<void(Waiting)>;

  Deliveries(const Executor& ex, size_t inFlight, size_t maxWaiting, size_t maxWaitingBytes,
             Start start)
      : limit_(std::max<size_t>(inFlight, 1)),
        maxWaiting_(std::max<size_t>(maxWaiting, 1)),
        maxWaitingBytes_(maxWaitingBytes),
        start_(std::move(start)),
        readerWake_(ex) {
    readerWake_.expires_at(asio::steady_timer::time_point::max());
  }

  // A webhook that arrived, before the pipeline closed: it starts now when a place is free,
  // else it waits.
  void add(Waiting w) {
    if (inFlight_ < limit_) {
      ++inFlight_;
      start_(std::move(w));
      return;
    }
    waitingBytes_ += w.bytes;
    waiting_.push_back(std::move(w));
  }

  // A delivery has left the pipeline: the longest waiting webhook takes its place.
  void done() {
    if (inFlight_ > 0) --inFlight_;
    if (closed_ || waiting_.empty()) return;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= next.bytes;
    ++inFlight_;
    if (readable()) readerWake_.cancel();
    start_(std::move(next));
  }

  // Whether the reader may take another webhook.
  bool readable() const {
    return closed_ || (waiting_.size() < maxWaiting_ && waitingBytes_ < maxWaitingBytes_);
  }

  // Waits until the reader may read again, or the pipeline has closed.
  Task<void> untilReadable() {
    while (!readable()) co_await readerWake_.async_wait(asTuple);
  }

  // Nothing more starts; the webhooks still waiting are handed back to be answered.
  std::deque<Waiting> close() {
    closed_ = true;
    readerWake_.cancel();
    waitingBytes_ = 0;
    return std::exchange(waiting_, {});
  }

  bool closed() const { return closed_; }
  size_t inFlight() const { return inFlight_; }
  size_t waiting() const { return waiting_.size(); }
  size_t waitingBytes() const { return waitingBytes_; }

 private:
  size_t limit_, maxWaiting_, maxWaitingBytes_;
  Start start_;
  size_t inFlight_ = 0;
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  bool closed_ = false;
  asio::steady_timer readerWake_;  // the reader sleeps on it while too much waits
};

}  // namespace qz::tunnel
