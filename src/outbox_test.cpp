#include "outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace qz::tunnel {
namespace {

Outbox::Response response(int64_t id) {
  auto r = std::make_unique<proto::Message>();
  r->ID = id;
  return r;
}

// Puts responses 1..count, each from its own task, noting which went in.
void putAll(asio::io_context& io, Outbox& box, int count, std::vector<int64_t>& in) {
  for (int64_t id = 1; id <= count; ++id) {
    spawn(io.get_executor(), [](Outbox& b, int64_t id, std::vector<int64_t>& in) -> Task<void> {
      if (co_await b.put(response(id))) in.push_back(id);
    }(box, id, in));
  }
}

TEST(Outbox, DeliveriesWaitForRoomAndTheWriterTakesThemInOrder) {
  asio::io_context io;
  Outbox box(io.get_executor(), 2);
  std::vector<int64_t> in, out;
  putAll(io, box, 5, in);
  io.poll();
  EXPECT_EQ(in, (std::vector<int64_t>{1, 2}));  // the rest wait for room

  // The writer sleeps until there is something, then takes what waits without sleeping.
  spawn(io.get_executor(), [](Outbox& b, std::vector<int64_t>& out) -> Task<void> {
    while (auto r = co_await b.take()) {
      out.push_back(r->ID);
      while (auto more = b.takeNow()) out.push_back(more->ID);
    }
  }(box, out));
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(in, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(box.takeNow(), nullptr);

  // One more put wakes the sleeping writer.
  putAll(io, box, 1, in);
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(out.back(), 1);
  EXPECT_EQ(out.size(), 6u);
}

TEST(Outbox, ClosingFreesEveryWaiterAndRefusesMore) {
  asio::io_context io;
  Outbox box(io.get_executor(), 1);
  std::vector<int64_t> in;
  putAll(io, box, 3, in);  // 2 and 3 wait for room
  bool writerDone = false;
  io.poll();
  box.close();
  io.restart();
  io.run();
  EXPECT_EQ(in, (std::vector<int64_t>{1}));
  EXPECT_EQ(box.takeNow(), nullptr);

  spawn(io.get_executor(), [](Outbox& b, bool& done) -> Task<void> {
    EXPECT_EQ(co_await b.take(), nullptr);
    EXPECT_FALSE(co_await b.put(response(9)));
    done = true;
  }(box, writerDone));
  io.restart();
  io.run();
  EXPECT_TRUE(writerDone);

  // A writer asleep when the outbox closes wakes with nothing.
  Outbox idle(io.get_executor(), 4);
  bool woke = false;
  spawn(io.get_executor(), [](Outbox& b, bool& woke) -> Task<void> {
    woke = co_await b.take() == nullptr;
  }(idle, woke));
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
  idle.close();
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace qz::tunnel
