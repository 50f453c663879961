#include "deliveries.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace qz::tunnel {
namespace {

Deliveries::Waiting webhook(int64_t id, size_t bytes) {
  auto req = std::make_unique<proto::Message>();
  req->ID = id;
  return {std::move(req), "", bytes};
}

// A reader that waits until it may read, then notes that it resumed; it runs until it waits.
void readWhenReadable(asio::io_context& io, Deliveries& d, bool& resumed) {
  spawn(io.get_executor(), [](Deliveries& d, bool& resumed) -> Task<void> {
    co_await d.untilReadable();
    resumed = true;
  }(d, resumed));
  io.poll();
}

TEST(Deliveries, BeyondTheLimitWebhooksWaitAndStartInArrivalOrder) {
  asio::io_context io;
  std::vector<int64_t> started;
  Deliveries d(io.get_executor(), 2, 100, 1u << 20,
               [&](Deliveries::Waiting w) { started.push_back(w.req->ID); });
  for (int64_t id = 1; id <= 5; ++id) d.add(webhook(id, 10));
  EXPECT_EQ(started, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(d.inFlight(), 2u);
  EXPECT_EQ(d.waiting(), 3u);
  EXPECT_EQ(d.waitingBytes(), 30u);
  for (int i = 0; i < 3; ++i) d.done();
  EXPECT_EQ(started, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(d.inFlight(), 2u);
  EXPECT_EQ(d.waitingBytes(), 0u);
  d.done();
  d.done();
  EXPECT_EQ(d.inFlight(), 0u);
  d.add(webhook(6, 10));  // a free place: it starts at once
  EXPECT_EQ(started.back(), 6);
}

TEST(Deliveries, TheReaderStopsAtEitherBoundAndResumesWhenOneStarts) {
  struct Case {
    size_t maxWaiting, maxBytes, each;
    size_t readableUpTo;  // webhooks waiting while the reader may still read
  };
  const Case cases[] = {
      {3, 1u << 20, 10, 2},  // the count
      {100, 1000, 400, 2},   // the bytes: the one that crosses is still taken
      {100, 1000, 5000, 0},  // one larger than the bound waits alone
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Deliveries d(io.get_executor(), 1, c.maxWaiting, c.maxBytes, [](Deliveries::Waiting) {});
    d.add(webhook(0, c.each));  // in flight
    size_t n = 0;
    while (d.readable()) d.add(webhook(static_cast<int64_t>(++n), c.each));
    EXPECT_EQ(n, c.readableUpTo + 1) << c.maxWaiting << " " << c.maxBytes;

    bool resumed = false;
    readWhenReadable(io, d, resumed);
    EXPECT_FALSE(resumed);
    d.done();  // the next one starts: one fewer waits
    io.restart();
    io.poll();
    EXPECT_TRUE(resumed);
  }
}

TEST(Deliveries, ClosingHandsBackWhatWaitsAndFreesTheReader) {
  asio::io_context io;
  std::vector<int64_t> started;
  Deliveries d(io.get_executor(), 1, 2, 1u << 20,
               [&](Deliveries::Waiting w) { started.push_back(w.req->ID); });
  for (int64_t id = 1; id <= 3; ++id) d.add(webhook(id, 1));
  bool resumed = false;
  readWhenReadable(io, d, resumed);
  ASSERT_FALSE(resumed);

  auto left = d.close();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].req->ID, 2);
  EXPECT_EQ(left[1].req->ID, 3);
  io.restart();
  io.poll();
  EXPECT_TRUE(resumed);
  d.done();  // the one in flight ends: nothing more starts
  EXPECT_EQ(started, (std::vector<int64_t>{1}));
  EXPECT_TRUE(d.closed());
}

}  // namespace
}  // namespace qz::tunnel
