#pragma once
// The responses of a tunnel session on their way to its writer.

#include <algorithm>
#include <deque>
#include <memory>

#include "proto/message.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// Responses waiting for the writer, at most room of them: a delivery that finds no room
// waits for it. Handing a response over wakes the writer only when it sleeps, so a burst of
// responses costs one turn of the event loop, not one or two for each.
class Outbox {
 public:
  using Response = std::unique_ptr<proto::Message>;

  Outbox(const Executor& ex, size_t room)
      : room_(std::max<size_t>(room, 1)), writerWake_(ex), roomWake_(ex) {
    writerWake_.expires_at(asio::steady_timer::time_point::max());
    roomWake_.expires_at(asio::steady_timer::time_point::max());
  }

  // False when the outbox closed first.
  Task<bool> put(Response r) {
    while (!closed_ && items_.size() >= room_) co_await roomWake_.async_wait(asTuple);
    if (closed_) co_return false;
    items_.push_back(std::move(r));
    if (items_.size() == 1) writerWake_.cancel();
    co_return true;
  }

  // The next response, once there is one; nothing once closed.
  Task<Response> take() {
    while (!closed_ && items_.empty()) co_await writerWake_.async_wait(asTuple);
    co_return takeNow();
  }

  // The next response if one is waiting (none once closed: closing empties the outbox).
  Response takeNow() {
    if (items_.empty()) return nullptr;
    Response r = std::move(items_.front());
    items_.pop_front();
    if (items_.size() + 1 == room_) roomWake_.cancel();
    return r;
  }

  // Frees every waiter; nothing more goes in or out.
  void close() {
    closed_ = true;
    items_.clear();
    writerWake_.cancel();
    roomWake_.cancel();
  }

 private:
  size_t room_;
  std::deque<Response> items_;
  bool closed_ = false;
  asio::steady_timer writerWake_;  // the writer sleeps on it while there is nothing to write
  asio::steady_timer roomWake_;    // deliveries sleep on it while there is no room
};

}  // namespace qz::tunnel
