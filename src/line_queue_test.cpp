#include "line_queue.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qz {
namespace {

using Stream = platform::StdStream;

// The queue's chunks in a readable form: "out:text", "err:text", or "gap:N" on the notice
// stream.
std::vector<std::string> shown(const std::vector<LineQueue::Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    std::string stream = c.stream == Stream::out ? "out" : "err";
    out.push_back(c.dropped ? "gap:" + stream + ":" + std::to_string(c.dropped)
                            : stream + ":" + c.text);
  }
  return out;
}

TEST(LineQueue, KeepsTheOrderAndJoinsOnlyNeighboursOfOneStream) {
  LineQueue q(1000, Stream::err);
  for (auto [stream, text] : {std::pair{Stream::out, "a\n"},
                              {Stream::out, "b\n"},
                              {Stream::err, "c\n"},
                              {Stream::out, "d\ne\n"}}) {
    EXPECT_TRUE(q.push(stream, text));
  }
  EXPECT_EQ(shown(q.take()), (std::vector<std::string>{"out:a\nb\n", "err:c\n", "out:d\ne\n"}));
  EXPECT_TRUE(q.empty());
}

TEST(LineQueue, LinesBeyondTheBoundAreCountedInTheirPlaceUntilTheOutputDrains) {
  LineQueue q(10, Stream::err);
  EXPECT_TRUE(q.push(Stream::out, "12345\n"));
  EXPECT_TRUE(q.push(Stream::out, "abc\n"));  // exactly the bound
  auto first = q.take();                      // being written, still held
  EXPECT_FALSE(q.push(Stream::out, "x\n"));
  EXPECT_FALSE(q.push(Stream::err, "y\nz\n"));  // two lines, one gap
  q.written();
  // Drained: the gap comes out in its place, on the notice stream, and lines go in again.
  EXPECT_TRUE(q.push(Stream::out, "after\n"));
  EXPECT_EQ(shown(first), (std::vector<std::string>{"out:12345\nabc\n"}));
  EXPECT_EQ(shown(q.take()), (std::vector<std::string>{"gap:err:3", "out:after\n"}));
}

TEST(LineQueue, OnceDroppingItGoesOnUntilHalfTheBoundIsFree) {
  LineQueue q(10, Stream::out);
  EXPECT_TRUE(q.push(Stream::out, "1234567\n"));
  EXPECT_FALSE(q.push(Stream::out, "abc\n"));  // no room
  // Room for this one, but a reader that lags loses one stretch, not every other line.
  EXPECT_FALSE(q.push(Stream::out, "a\n"));
  // The gap is not taken while it grows: one stretch, one count.
  auto chunks = q.take();
  EXPECT_FALSE(q.push(Stream::out, "b\n"));  // still being written
  q.written();
  EXPECT_TRUE(q.push(Stream::out, "c\n"));
  EXPECT_EQ(shown(chunks), (std::vector<std::string>{"out:1234567\n"}));
  EXPECT_EQ(shown(q.take()), (std::vector<std::string>{"gap:out:3", "out:c\n"}));
}

TEST(LineQueue, ALineLargerThanTheBoundIsDroppedWhole) {
  LineQueue q(4, Stream::err);
  EXPECT_FALSE(q.push(Stream::out, "too long\n"));
  EXPECT_TRUE(q.take().empty());
  q.written();
  EXPECT_TRUE(q.push(Stream::out, "ok\n"));
  EXPECT_EQ(shown(q.take()), (std::vector<std::string>{"gap:err:1", "out:ok\n"}));
}

std::string notice(uint64_t n) {
  return "[" + std::to_string(n) + " dropped]\n";
}

TEST(LineWriter, WritesEveryLineInOrderWithTheNoticeOfAGap) {
  std::mutex mu;
  std::string written;
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  LineWriter w(8, Stream::out, notice, [&](Stream s, std::string_view text) -> Status {
    unblocked.wait();  // an output that is not read, until the test reads it
    std::lock_guard lock(mu);
    written += (s == Stream::out ? "out:" : "err:") + std::string(text);
    return {};
  });
  EXPECT_TRUE(w.push(Stream::out, "one\n"));
  w.wake();
  // Whether the writer has taken "one" yet or not, "two\n" fits only beside it.
  EXPECT_TRUE(w.push(Stream::err, "two\n"));
  EXPECT_FALSE(w.push(Stream::out, "three\n"));
  unblock.set_value();
  EXPECT_TRUE(w.finish(std::chrono::seconds(20)));
  EXPECT_EQ(written, "out:one\nerr:two\nout:[1 dropped]\n");
}

TEST(LineWriter, FinishLeavesAWriterStuckInAWriteBehind) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto w = std::make_unique<LineWriter>(1000, Stream::out, notice,
                                        [released](Stream, std::string_view) -> Status {
                                          released.wait();
                                          return {};
                                        });
  EXPECT_TRUE(w->push(Stream::out, "never read\n"));
  w->wake();
  EXPECT_FALSE(w->finish(std::chrono::milliseconds(50)));
  EXPECT_FALSE(w->push(Stream::out, "after the end\n"));
  w.reset();             // does not wait for the stuck writer
  release->set_value();  // which then ends by itself
}

}  // namespace
}  // namespace qz
