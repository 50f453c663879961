// devservice with --state, killed with SIGKILL in the middle of a stream of webhooks: every
// webhook whose sender got its 200 is there, body and all, when it starts again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace qz::testing {
namespace {

namespace ds = devservice::testing;

#ifdef DEVSERVICE_BIN
// Expands to nothing when devservice is built. The other form returns from the function it stands
// in, so it belongs directly in a test body, before devservice is first used.
#define REQUIRE_DEVSERVICE()
constexpr const char* kDevServiceBin = DEVSERVICE_BIN;
#else
#define REQUIRE_DEVSERVICE() GTEST_SKIP() << "devservice is not built"
constexpr const char* kDevServiceBin = "";
#endif

// The id the service gave in its answer, with the body that was sent, for comparing after the
// restart.
struct Answered {
  int64_t id = 0;
  std::string body;
};

// Senders that post webhooks one after another until the service stops answering.
class Stream {
 public:
  // Threads start in the constructor's body, when all members are initialised, including the mutex
  // declared after threads_. Each takes its own copy of url and n.
  Stream(const std::string& url, int senders) {
    for (int n = 0; n < senders; ++n) threads_.emplace_back([this, url, n] { send(url, n); });
  }
  // Destroying a joinable thread ends the process, so a test that leaves early must still join. A
  // sender sees stop_ only between calls, so this can wait for a call in progress.
  ~Stream() {
    stop_ = true;
    join();
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // True also when an unexpected answer came, so a failure ends the wait early; callers must then
  // check unexpected(). False means the limit passed.
  bool waitForAnswers(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit,
                        [&] { return answered_.size() >= count || !unexpected_.empty(); });
  }
  std::vector<Answered> answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }
  std::string unexpected() {
    std::lock_guard lk(mu_);
    return unexpected_;
  }

 private:
  void send(const std::string& url, int sender) {
    for (int seq = 0; !stop_; ++seq) {
      // Sender and sequence number make each body unique, so a body stored under the wrong id is
      // noticed.
      const std::string body = "sender " + std::to_string(sender) + " webhook " +
                               std::to_string(seq) + std::string(512, '.');
      const auto a = ds::call(url, ds::http::verb::post, "/h/default/k", body, "", {}, 10s);
      if (a.status == 0) return;  // the service is gone
      // Taken only after the call has returned, so the senders post at the same time.
      std::lock_guard lk(mu_);
      const auto v = a.json();
      if (a.status != 200 || !v.is_object() || !v.as_object().contains("id")) {
        unexpected_ = std::to_string(a.status) + " " + a.body;
      } else {
        answered_.push_back({v.at("id").as_int64(), body});
      }
      cv_.notify_all();
      // One sender's bad answer stops the others too, each after its next answer.
      if (!unexpected_.empty()) return;
    }
  }

  std::atomic<bool> stop_{false};  // set when a failed test leaves early
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answered> answered_;
  std::string unexpected_;
};

TEST(DevServiceState, KillNineLosesNoAnsweredWebhook) {
  REQUIRE_DEVSERVICE();
  TempDir dir;
  const std::string stateDir = dir.file("state");
  std::vector<Answered> answered;
  {
    DevService first({"--state", stateDir});
    Stream stream(first.url(), 4);
    ASSERT_TRUE(stream.waitForAnswers(300, 60s)) << "too few answers before the kill";
    first.process().signal(SIGKILL);
    first.process().wait(10s);
    // Nothing sets stop_ here: the senders end because the killed service no longer answers. Only
    // after this are the results final.
    stream.join();
    ASSERT_EQ(stream.unexpected(), "");
    answered = stream.answered();
  }

  DevService again({"--state", stateDir, "--token-for-tests", "tok", "--control"});
  size_t lost = 0;
  for (const auto& a : answered) {
    const auto got = ds::get(again.url(), "/api/requests/" + std::to_string(a.id), "tok");
    const auto v = got.json();
    // An answered webhook counts as lost if it is missing or if its body differs.
    if (got.status != 200 || ds::str(v, "body") != a.body) ++lost;
  }
  const auto stored = ds::get(again.url(), "/_control/state").json().at("requests").as_int64();
  std::printf("[ figures  ] answered before SIGKILL: %zu, stored after restart: %lld, lost: %zu\n",
              answered.size(), static_cast<long long>(stored), lost);
  EXPECT_EQ(lost, 0u);
  // More may be stored than answered, as the kill can fall between storing a webhook and sending
  // its 200.
  EXPECT_GE(stored, static_cast<int64_t>(answered.size()));

  // Numbering goes on after the last stored request.
  const auto next = ds::post(again.url(), "/h/default", "after").json();
  // This also needs ids without gaps from 1: with 310 stored, the next must be 311.
  EXPECT_EQ(next.at("id").as_int64(), stored + 1);
}

TEST(DevServiceState, AnUnusableStateFileIsAClearError) {
  REQUIRE_DEVSERVICE();
  TempDir dir;
  // Long enough to be read as a database file, but without a database's header.
  writeFile(dir.file("devservice.db"), std::string(4096, 'x'));
  ProcessOptions o;
  o.argv = {kDevServiceBin, "--state", dir.path()};
  auto r = run(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "devservice: state file \"" + dir.file("devservice.db") +
                       "\": can't read: file is not a database\n");
}

}  // namespace
}  // namespace qz::testing
