#pragma once
// The service's state: accounts, tokens, sign-in codes, endpoints and stored requests. Plain
// data behind one mutex, so the HTTP side and the library API may use it from any thread.
// With a state file attached, every change is written through to it before it is made here,
// so what the service has answered survives a restart.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace devservice {

using Clock = std::chrono::system_clock;
using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;  // in arrival order

// What a plan allows. freeEdits < 0 means edited replays are not counted.
struct Plan {
  std::string name;
  int freeEdits = -1;
  bool urlReplay = true;
  bool resign = true;
};
// "Free", "Pro" and "Team"; nullptr for any other name (compared without regard to case).
const Plan* findPlan(std::string_view name);

struct Account {
  std::string email;
  std::string plan = "Pro";
  bool invited = true;
  int editsUsed = 0;  // edited replays this month
};

struct Endpoint {
  std::string name;
  std::string account;  // e-mail of the owner
  std::string forwardPath;
  bool paused = false;
  std::string secret;  // HMAC signing secret; empty when none is saved
  int connects = 0;    // tunnel sessions accepted so far
  bool listening = false;
  // How the client ended its latest session: the close code it sent, 0 without a close frame.
  int lastCloseCode = 0;
  // Responses that matched no waiting delivery (answered twice, or after the time-out).
  int strayResponses = 0;
};

// The result of sending a stored request to a target; each member may be absent.
struct Outcome {
  std::optional<int64_t> status;
  std::optional<int64_t> ms;
  std::optional<std::string> error;

  bool failed() const { return error.has_value() || (status && *status >= 400); }
};

struct ReplayRecord {
  int64_t id = 0;
  std::string target;
  Outcome outcome;
  Clock::time_point createdAt;
};

struct StoredRequest {
  int64_t id = 0;
  std::string endpoint;
  std::string method;
  std::string path;     // decoded, "/" at least
  std::string rawPath;  // encoded form, only when it differs from path
  std::string query;    // without "?"
  HeaderList headers;
  std::string body;
  std::string event;
  std::string sourceIP;
  Clock::time_point receivedAt;
  Outcome forward;
  std::vector<ReplayRecord> replays;

  const Outcome& latest() const { return replays.empty() ? forward : replays.back().outcome; }
};

enum class DeviceState { pending, approved, denied, expired, consumed };

struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
  std::string name;  // the machine's name as the CLI sent it
  Clock::time_point expiresAt;
  DeviceState state = DeviceState::pending;
  std::string account;  // who approved it
};

// The filters of a request listing.
struct ListQuery {
  std::string endpoint;  // resolved endpoint name
  int limit = 20;
  int64_t before = 0;
  std::string q;
  bool failed = false;
  bool replayed = false;
};

// Random text for codes and tokens: n random bytes as lower-case hex.
std::string randomHex(size_t n);
// SHA-256 of s as lower-case hex; tokens are kept only in this form.
std::string sha256Hex(std::string_view s);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros.
std::string rfc3339(Clock::time_point t);
// Endpoint names: 1 to 64 of letters, digits, "-", "_" and ".".
bool validEndpointName(std::string_view name);

class StateFile;

class Store {
 public:
  Store();
  ~Store();
  // Loads what the file holds and writes every later change through to it. Call it on an
  // empty store, before anything else.
  qz::Status keepIn(std::unique_ptr<StateFile> file);

  // Everything below requires the lock; callers hold it through lock().
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // Wakes waitFor() callers after a change they may be waiting for.
  void notify() { changed_.notify_all(); }
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d, Pred p) {
    return changed_.wait_for(lk, d, p);
  }

  qz::Status addAccount(const std::string& email, const std::string& plan, bool invited);
  qz::Status setPlan(const std::string& email, const std::string& plan);
  Account* account(const std::string& email);
  // Counts one edited replay against the account's monthly allowance.
  qz::Status countEdit(const std::string& email);
  const std::deque<Account>& accounts() const { return accounts_; }

  qz::Status addEndpoint(Endpoint e);
  Endpoint* endpoint(const std::string& name);
  qz::Status setPaused(const std::string& name, bool paused);
  std::vector<Endpoint*> endpointsOf(const std::string& email);

  // Tokens: issue returns the clear text once; only its digest is kept.
  qz::Result<std::string> issueToken(const std::string& email);
  qz::Status addToken(const std::string& token, const std::string& email);
  // The account the token belongs to, or nullptr.
  Account* accountForToken(const std::string& token);
  // False when there was no such token.
  qz::Result<bool> revokeToken(const std::string& token);

  DeviceCode& newDeviceCode(const std::string& name, std::chrono::seconds lifetime);
  DeviceCode* deviceByCode(const std::string& deviceCode);
  DeviceCode* deviceByUserCode(const std::string& userCode);

  // The stored copy, on disk (with a state file) by the time this returns.
  qz::Result<const StoredRequest*> addRequest(StoredRequest r);
  StoredRequest* request(int64_t id);
  qz::Status setForward(int64_t id, Outcome o);
  qz::Status addReplay(int64_t id, ReplayRecord rp);
  std::vector<const StoredRequest*> list(const ListQuery& q) const;
  int64_t nextReplayID() { return ++lastReplayID_; }
  size_t requestCount() const { return requests_.size(); }

 private:
  // Runs write against the state file; nothing to do without one.
  qz::Status persist(const std::function<qz::Status(StateFile&)>& write);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Deques keep references stable while records are added.
  std::deque<Account> accounts_;
  std::deque<Endpoint> endpoints_;
  std::map<std::string, std::string> tokens_;  // sha256(token) -> e-mail
  std::deque<DeviceCode> devices_;
  std::deque<StoredRequest> requests_;  // ascending ids
  int64_t lastRequestID_ = 0;
  int64_t lastReplayID_ = 0;
  std::unique_ptr<StateFile> file_;  // null: memory only
};

}  // namespace devservice
