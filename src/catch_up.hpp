#pragma once
// Catching up on the webhooks that reached the endpoint while no listen client was connected:
// which stored requests those are, and their replay through the tunnel on a thread of their
// own, since the REST calls block and the tunnel's event loop must keep running meanwhile
// (the service sends each replay down that very tunnel and waits for its answer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "requests.hpp"

namespace qz {

using WallClock = std::chrono::system_clock;

// Whether an outcome says that the target answered: a status and no error.
bool answered(const outcome& o);
// Whether a stored request was never delivered: neither its delivery through the tunnel nor
// its latest outcome was answered.
bool neverDelivered(const requestSummary& s);

// "● catching up: 3 webhooks received while no client listened", or nothing for none.
std::string catchingUpLine(size_t count);

// The most stored requests one catch-up replays (the newest of them): what one listing can
// make it hold stays bounded.
inline constexpr size_t maxCatchUp = 10'000;

// The ids of the endpoint's stored requests received since `since` (nothing: any time) that
// were never delivered, oldest first. The listing is read newest first in pages of pageSize
// (the service's most is 200) and stops at the first request older than `since`; endpoint
// may be empty for the account's first.
Result<std::vector<int64_t>> undeliveredSince(const Common& c, const std::string& endpoint,
                                              std::optional<WallClock::time_point> since,
                                              int64_t pageSize = 200,
                                              const std::atomic<bool>* abandon = nullptr);

// The catch-ups of one listen run, one after another on a thread of their own. The tunnel
// tells it of each connected session and of every request that came through it; the worker
// lists and replays and hands its lines to `say`, which it calls on its own thread (the
// caller takes them to the event loop). Destroying it abandons the call under way and joins.
class CatchUp {
 public:
  using Say = std::function<void(std::string line, bool error)>;

  CatchUp(Common c, Say say);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // A session is connected to endpoint: catch up on what was stored since `since` (nothing:
  // any time). A catch-up that an earlier session could not finish joins this one.
  void connected(std::string endpoint, std::optional<WallClock::time_point> since);
  // The session has ended: what is left of its catch-up waits for the next one.
  void disconnected();
  // A request came through the tunnel; it is not replayed again.
  void came(int64_t id);

 private:
  struct Job {
    std::string endpoint;
    std::optional<WallClock::time_point> since;
    uint64_t session = 0;
  };

  void work();
  // False when the session that asked for it has ended.
  bool run(const Job& job);
  bool current(const Job& job) const { return session_.load() == job.session; }
  bool seen(int64_t id);

  // The most ids of requests that came through the tunnel remembered: enough for the last
  // moments of a session, where a catch-up's window begins.
  static constexpr size_t seenLimit = 4096;

  const Common c_;
  const Say say_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> session_{0};  // changes on every connect and disconnect

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Job> next_;
  std::set<int64_t> seen_;  // lowest (oldest) first
  std::thread worker_;      // last: starts once the rest is ready
};

}  // namespace qz
