/*
 * Finds stored requests that were never answered and replays them one at a time on a worker
 * thread. connected() leaves a Job under the mutex and wakes work(), which hands it to run();
 * run() lists the ids, drops those that came() has reported and replays the rest, oldest first.
 * Each connect and disconnect raises session_, so a run whose job carries an older number stops,
 * and work() keeps its window for the next job.
 */
#include "catch_up.hpp"

#include <algorithm>

#include "api.hpp"
#include "color.hpp"
#include "safe.hpp"

namespace qz {

namespace {

WallClock::time_point timeOf(const Timestamp& t) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(t.unixSeconds) + std::chrono::nanoseconds(t.nanos)));
}

// The earlier of two window starts, where nothing means no limit.
std::optional<WallClock::time_point> earlier(std::optional<WallClock::time_point> a,
                                             std::optional<WallClock::time_point> b) {
  if (!a || !b) return std::nullopt;
  return std::min(*a, *b);
}

}  // namespace

// Any status counts, a 404 as much as a 200, since the target did answer; an Error that is present
// outweighs it even when its text is empty.
bool answered(const outcome& o) {
  return o.Status.has_value() && !o.Error.has_value();
}

bool neverDelivered(const requestSummary& s) {
  return !answered(s.Forward) && !answered(s.Latest);
}

std::string catchingUpLine(size_t count) {
  if (count == 0) return "";
  return yellow("\u25CF") + " catching up: " + std::to_string(count) +
         (count == 1 ? " webhook" : " webhooks") + " received while no client listened\n";
}

Result<std::vector<int64_t>> undeliveredSince(const Common& c, const std::string& endpoint,
                                              std::optional<WallClock::time_point> since,
                                              int64_t pageSize, const std::atomic<bool>* abandon) {
  std::vector<int64_t> newestFirst;
  requestsFilter page;
  page.endpoint = endpoint;
  page.limit = pageSize;
  for (;;) {
    auto answer = callJSON(c, "GET", "/api/requests?" + requestsQuery(page), nullptr, abandon);
    if (!answer) return std::unexpected(answer.error());
    auto list = json::decodeList(*answer, decodeRequestSummary);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) break;
    bool done = false;
    for (const requestSummary& s : *list) {
      // Newest first, every id below the one before: anything else would page for ever.
      if (s.ID <= 0 || (page.before > 0 && s.ID >= page.before)) {
        return fail("the service listed its stored requests out of order");
      }
      // The last id read bounds the next page as well as the order check: after 90, another 90 or
      // a 91 is refused.
      page.before = s.ID;
      // The list runs newest first, so one request older than the window ends the search; one
      // received exactly at since is still taken.
      if (since && timeOf(s.ReceivedAt) < *since) {
        done = true;
        break;
      }
      if (neverDelivered(s)) newestFirst.push_back(s.ID);
      // The cap counts collected ids, not requests read, so delivered ones do not use it up.
      if (newestFirst.size() == maxCatchUp) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}

CatchUp::CatchUp(Common c, Say say)
    : c_(std::move(c)), say_(std::move(say)), worker_([this] { work(); }) {}

CatchUp::~CatchUp() {
  {
    // Without the lock the flag could be set between the worker's check and its sleep, and the
    // notification would be lost.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void CatchUp::connected(std::string endpoint, std::optional<WallClock::time_point> since) {
  {
    std::lock_guard lk(mu_);
    const uint64_t session = ++session_;
    // A catch-up still waiting for its turn was never begun: its window joins this one.
    if (next_) since = earlier(next_->since, since);
    // Replaces a job still waiting, so at most one waits, with the endpoint and session of the
    // latest call.
    next_ = Job{std::move(endpoint), since, session};
  }
  wake_.notify_all();
}

void CatchUp::disconnected() {
  // Needs no lock, as the counter is atomic. A replay under way is not cut short by this: it
  // watches stopping_, and the session is compared again once it returns.
  ++session_;
}

void CatchUp::came(int64_t id) {
  std::lock_guard lk(mu_);
  seen_.insert(id);
  // The set is ordered, so the 4097th id pushes out the lowest.
  if (seen_.size() > seenLimit) seen_.erase(seen_.begin());
}

bool CatchUp::seen(int64_t id) {
  std::lock_guard lk(mu_);
  return seen_.contains(id);
}

void CatchUp::work() {
  // The window of a catch-up that its session did not let finish.
  std::optional<std::optional<WallClock::time_point>> unfinished;
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [this] { return stopping_.load() || next_.has_value(); });
      // Checked before the job is taken, so one still waiting at shutdown is not begun.
      if (stopping_) return;
      job = std::move(*next_);
      next_.reset();
    }
    // The outer optional says whether a window is left over, the inner one whether it has a start.
    // A leftover from 10:00 and a new job from 10:30 give one window from 10:00.
    if (unfinished) job.since = earlier(*unfinished, job.since);
    // Runs without the mutex, so connected() and came() do not wait behind a REST call.
    if (run(job)) {
      unfinished.reset();
    } else {
      unfinished = job.since;
    }
  }
}

bool CatchUp::run(const Job& job) {
  auto ids = undeliveredSince(c_, job.endpoint, job.since, 200, &stopping_);
  if (stopping_ || !current(job)) return false;
  if (!ids) {
    // Tried again, with the same window, after the next reconnect.
    say_(red("\u25CF") + " can't catch up: " + safe(ids.error().msg).str() + "\n", true);
    return false;
  }
  std::vector<int64_t> due;
  for (int64_t id : *ids) {
    if (!seen(id)) due.push_back(id);
  }
  if (due.empty()) return true;
  say_(catchingUpLine(due.size()), false);
  for (int64_t id : due) {
    // The next session lists the whole window anew, and neverDelivered() and seen() decide afresh
    // what is left.
    if (stopping_ || !current(job)) return false;
    if (seen(id)) continue;  // it came through the tunnel meanwhile
    auto result = replayStored(c_, id, replayEdits{}, &stopping_);
    if (stopping_) return false;
    std::string why;
    if (!result) {
      why = result.error().msg;
    } else if (!result->Error.empty() && !seen(id)) {
      // A replay that reached the tunnel has its delivery line already.
      why = result->Error;
    }
    if (why.empty()) continue;
    if (!current(job)) return false;  // the tunnel went: the next session takes it up
    say_(red("\u25CF") + " can't catch up on request #" + std::to_string(id) + ": " +
             safe(why).str() + "\n",
         true);
  }
  // Requests that failed have been reported; true closes the window, so they are not tried again
  // for it.
  return true;
}

}  // namespace qz
