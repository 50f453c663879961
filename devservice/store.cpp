/*
 * Keeps the service's state in memory, with helpers for hex, digests, time stamps and names.
 * Methods that save follow one order: check the input, hand the new value to persist(), and touch
 * the container only if that succeeded, so a failed write leaves memory as it was. Accounts,
 * endpoints and device codes are found by scanning, requests by binary search on their ids, tokens
 * by digest. Pointers to records lead into deques and stay valid as more are appended. No method
 * here takes the mutex: the caller holds lock() during the call and while it uses the result.
 */
#include "store.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <random>

#include "state_file.hpp"
#include "text.hpp"

namespace devservice {

namespace {

// Values follow Plan's member order: name, freeEdits, urlReplay, resign. findPlan() hands out
// pointers into this table.
const Plan kPlans[] = {
    {"Free", 10, false, false},
    {"Pro", -1, true, true},
    {"Team", -1, true, true},
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which bytes above 127 become where char is
  // signed; hence the inner cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Folds only the haystack: a needle that still has capitals would never match.
bool containsFold(std::string_view haystack, const std::string& lowerNeedle) {
  return lowerASCII(haystack).find(lowerNeedle) != std::string::npos;
}

bool matchesSearch(const StoredRequest& r, const std::string& q) {
  if (q.empty()) return true;
  const std::string needle = lowerASCII(q);
  if (containsFold(r.body, needle) || containsFold(r.path, needle) ||
      containsFold(r.event, needle)) {
    return true;
  }
  for (const auto& [name, value] : r.headers) {
    if (containsFold(name, needle) || containsFold(value, needle)) return true;
  }
  return false;
}

}  // namespace

const Plan* findPlan(std::string_view name) {
  for (const auto& p : kPlans) {
    if (qz::equalFold(p.name, name)) return &p;
  }
  return nullptr;
}

// The result has 2n characters: randomHex(24) gives 48.
std::string randomHex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    // The OpenSSL generator does not fail once seeded; fall back to the system source.
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  std::string out;
  for (unsigned char c : raw) out += qz::hex(c, 2);
  return out;
}

std::string sha256Hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += qz::hex(md[i], 2);
  return out;
}

std::string rfc3339(Clock::time_point t) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become secs -1 and frac 999999, printed as 23:59:59.999999 on
  // 1969-12-31.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A fraction of 250000 prints as ".250000" and is cut to ".25". The trimming loop stops before
  // the dot because frac is not zero here; whole seconds get no fraction.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// The size limit counts bytes. The permitted characters need no escaping in a URL path, where the
// tunnel's hello puts the name.
bool validEndpointName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

Store::Store() = default;
Store::~Store() = default;

// Request ids continue from the last one loaded, so the file has to deliver requests in ascending
// id order. file_ is set last: if load() fails, the store stays as it was, without a file.
qz::Status Store::keepIn(std::unique_ptr<StateFile> file) {
  auto saved = file->load();
  if (!saved) return qz::fail(saved.error());
  accounts_ = std::move(saved->accounts);
  endpoints_ = std::move(saved->endpoints);
  tokens_ = std::move(saved->tokens);
  requests_ = std::move(saved->requests);
  lastRequestID_ = requests_.empty() ? 0 : requests_.back().id;
  lastReplayID_ = saved->lastReplayID;
  file_ = std::move(file);
  return {};
}

qz::Status Store::persist(const std::function<qz::Status(StateFile&)>& write) {
  return file_ ? write(*file_) : qz::Status{};
}

qz::Status Store::addAccount(const std::string& email, const std::string& plan, bool invited) {
  if (email.empty()) return qz::fail("email is required");
  const Plan* p = findPlan(plan);
  if (!p) return qz::fail("unknown plan " + qz::quote(plan) + " (Free, Pro or Team)");
  if (account(email)) return qz::fail("account " + qz::quote(email) + " already exists");
  // Stores the table's spelling of the plan, so "pro" is kept as "Pro". E-mails, in contrast, are
  // compared exactly, case included.
  Account a{email, p->name, invited, 0};
  if (auto st = persist([&](StateFile& f) { return f.saveAccount(a); }); !st) return st;
  accounts_.push_back(std::move(a));
  return {};
}

qz::Status Store::setPlan(const std::string& email, const std::string& plan) {
  Account* a = account(email);
  if (!a) return qz::fail("no account " + qz::quote(email));
  const Plan* p = findPlan(plan);
  if (!p) return qz::fail("unknown plan " + qz::quote(plan) + " (Free, Pro or Team)");
  // The change is made on a copy, because the live account must keep its old plan if saving fails.
  Account changed = *a;
  changed.plan = p->name;
  if (auto st = persist([&](StateFile& f) { return f.saveAccount(changed); }); !st) return st;
  *a = std::move(changed);
  return {};
}

// Only counts; comparing the total with the plan's freeEdits is left to the caller.
qz::Status Store::countEdit(const std::string& email) {
  Account* a = account(email);
  if (!a) return qz::fail("no account " + qz::quote(email));
  Account changed = *a;
  ++changed.editsUsed;
  if (auto st = persist([&](StateFile& f) { return f.saveAccount(changed); }); !st) return st;
  *a = std::move(changed);
  return {};
}

Account* Store::account(const std::string& email) {
  for (auto& a : accounts_) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

qz::Status Store::addEndpoint(Endpoint e) {
  if (!validEndpointName(e.name)) {
    return qz::fail("endpoint name " + qz::quote(e.name) +
                    " must be 1 to 64 letters, digits, '-', '_' or '.'");
  }
  if (endpoint(e.name)) return qz::fail("endpoint " + qz::quote(e.name) + " already exists");
  if (!account(e.account)) return qz::fail("no account " + qz::quote(e.account));
  if (auto st = persist([&](StateFile& f) { return f.saveEndpoint(e); }); !st) return st;
  endpoints_.push_back(std::move(e));
  return {};
}

qz::Status Store::setPaused(const std::string& name, bool paused) {
  Endpoint* e = endpoint(name);
  if (!e) return qz::fail("no endpoint named " + qz::quote(name));
  Endpoint changed = *e;
  changed.paused = paused;
  if (auto st = persist([&](StateFile& f) { return f.saveEndpoint(changed); }); !st) return st;
  e->paused = paused;
  return {};
}

Endpoint* Store::endpoint(const std::string& name) {
  for (auto& e : endpoints_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Endpoints come in the order they were added; the tunnel takes the first as the default when a
// CLI names none.
std::vector<Endpoint*> Store::endpointsOf(const std::string& email) {
  std::vector<Endpoint*> out;
  for (auto& e : endpoints_) {
    if (e.account == email) out.push_back(&e);
  }
  return out;
}

// The token is "qz_" plus 48 hex digits, and the caller gets it only once its digest has been
// saved.
qz::Result<std::string> Store::issueToken(const std::string& email) {
  std::string token = "qz_" + randomHex(24);
  if (auto st = addToken(token, email); !st) return qz::fail(st.error());
  return token;
}

// Adding a known token again moves it to the new e-mail. The e-mail isn't checked against the
// accounts; accountForToken() returns nullptr while no account has it.
qz::Status Store::addToken(const std::string& token, const std::string& email) {
  const std::string digest = sha256Hex(token);
  if (auto st = persist([&](StateFile& f) { return f.saveToken(digest, email); }); !st) return st;
  tokens_[digest] = email;
  return {};
}

Account* Store::accountForToken(const std::string& token) {
  if (token.empty()) return nullptr;
  auto it = tokens_.find(sha256Hex(token));
  return it == tokens_.end() ? nullptr : account(it->second);
}

qz::Result<bool> Store::revokeToken(const std::string& token) {
  const auto it = tokens_.find(sha256Hex(token));
  if (it == tokens_.end()) return false;
  // The entry is erased from the map only after the file has dropped it, so a failed delete leaves
  // the token working and reports an error.
  if (auto st = persist([&](StateFile& f) { return f.deleteToken(it->first); }); !st) {
    return qz::fail(st.error());
  }
  tokens_.erase(it);
  return true;
}

DeviceCode& Store::newDeviceCode(const std::string& name, std::chrono::seconds lifetime) {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";  // no vowels, no look-alikes
  DeviceCode d;
  d.deviceCode = randomHex(20);
  const std::string r = randomHex(8);
  for (size_t i = 0; i < 8; ++i) {
    if (i == 4) d.userCode += '-';
    // Each of the first eight hex digits picks one letter: "0a3f91c7" gives "BNFT-MCQK".
    d.userCode += kLetters[std::stoi(r.substr(i, 1), nullptr, 16) % 20];
  }
  d.name = name;
  d.expiresAt = Clock::now() + lifetime;
  devices_.push_back(std::move(d));
  return devices_.back();
}

DeviceCode* Store::deviceByCode(const std::string& deviceCode) {
  for (auto& d : devices_) {
    if (d.deviceCode == deviceCode) return &d;
  }
  return nullptr;
}

// Case is ignored because people type this code. Like deviceByCode(), it returns a match whatever
// its state or expiry, so the caller has to check both.
DeviceCode* Store::deviceByUserCode(const std::string& userCode) {
  for (auto& d : devices_) {
    if (qz::equalFold(d.userCode, userCode)) return &d;
  }
  return nullptr;
}

qz::Result<const StoredRequest*> Store::addRequest(StoredRequest r) {
  // The id counts as used only after the save: a failed attempt leaves lastRequestID_ alone and
  // the next request gets the same id. Ids thus keep ascending, which request() depends on.
  r.id = lastRequestID_ + 1;
  if (auto st = persist([&](StateFile& f) { return f.addRequest(r); }); !st) {
    return qz::fail(st.error());
  }
  lastRequestID_ = r.id;
  requests_.push_back(std::move(r));
  return &requests_.back();
}

StoredRequest* Store::request(int64_t id) {
  auto it = std::lower_bound(requests_.begin(), requests_.end(), id,
                             [](const StoredRequest& r, int64_t v) { return r.id < v; });
  // lower_bound stops at the first id not below the one wanted, so equality must be checked: with
  // ids 1, 2 and 5, asking for 3 lands on 5 and gives nullptr.
  return it != requests_.end() && it->id == id ? &*it : nullptr;
}

qz::Status Store::setForward(int64_t id, Outcome o) {
  StoredRequest* r = request(id);
  if (!r) return qz::fail("request " + std::to_string(id) + " not found");
  if (auto st = persist([&](StateFile& f) { return f.saveForward(id, o); }); !st) return st;
  r->forward = std::move(o);
  return {};
}

qz::Status Store::addReplay(int64_t id, ReplayRecord rp) {
  StoredRequest* r = request(id);
  if (!r) return qz::fail("request " + std::to_string(id) + " not found");
  if (auto st = persist([&](StateFile& f) { return f.addReplay(id, rp); }); !st) return st;
  // From here on latest() reports this replay instead of the forward, which also changes what the
  // failed filter in list() selects.
  r->replays.push_back(std::move(rp));
  return {};
}

// Walks from newest to oldest and stops at the limit; a limit of 0 or less gives an empty list.
// The bound is exclusive, so before = 40 starts at 39 and a caller can page by passing the last id
// it got. A request whose forward failed but whose last replay succeeded doesn't count as failed.
// The text search runs last, as it may have to read the whole body.
std::vector<const StoredRequest*> Store::list(const ListQuery& q) const {
  std::vector<const StoredRequest*> out;
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (static_cast<int>(out.size()) >= q.limit) break;
    const StoredRequest& r = *it;
    if (r.endpoint != q.endpoint) continue;
    if (q.before > 0 && r.id >= q.before) continue;
    if (q.failed && !r.latest().failed()) continue;
    if (q.replayed && r.replays.empty()) continue;
    if (!matchesSearch(r, q.q)) continue;
    out.push_back(&r);
  }
  return out;
}

}  // namespace devservice
