/*
 * Keeps accounts, endpoints, token digests, captured requests and replays in one SQLite database.
 * open claims the file and has prepareSchema create or check the tables before the caller gets the
 * object; the save methods then bind their values to fixed statements through exec, and load reads
 * the tables back. Errors stay in the connection until failure turns them into a message, so it
 * has to run before another call on that connection replaces them.
 */
#include "state_file.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "text.hpp"

namespace devservice {

namespace {

// "qzds": marks a database as this service's, so another program's file is never taken over.
constexpr int kApplicationID = 0x717a6473;

// accounts and endpoints keep their rowids because load sorts by them to restore the order of
// insertion. Headers are keyed by request and position, not by name, so a repeated name keeps its
// values. The outcome columns may be NULL, which means no value and differs from 0.
constexpr const char* kSchema = R"sql(
CREATE TABLE accounts (
  email TEXT PRIMARY KEY,
  plan TEXT NOT NULL,
  invited INTEGER NOT NULL,
  edits_used INTEGER NOT NULL
);
CREATE TABLE endpoints (
  name TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(email),
  forward_path TEXT NOT NULL,
  paused INTEGER NOT NULL
);
CREATE TABLE tokens (
  digest TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(email)
) WITHOUT ROWID;
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  endpoint TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  raw_path TEXT NOT NULL,
  query TEXT NOT NULL,
  body BLOB NOT NULL,
  event TEXT NOT NULL,
  source_ip TEXT NOT NULL,
  received_us INTEGER NOT NULL,
  forward_status INTEGER,
  forward_ms INTEGER,
  forward_error TEXT
);
CREATE TABLE request_headers (
  request_id INTEGER NOT NULL REFERENCES requests(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (request_id, position)
) WITHOUT ROWID;
CREATE TABLE replays (
  id INTEGER PRIMARY KEY,
  request_id INTEGER NOT NULL REFERENCES requests(id),
  target TEXT NOT NULL,
  status INTEGER,
  ms INTEGER,
  error TEXT,
  created_us INTEGER NOT NULL
);
CREATE INDEX replays_by_request ON replays(request_id, id);
)sql";

// Updating in place keeps the rowid, and with it the account's place in the load order; INSERT OR
// REPLACE would delete the row and add it again at the end.
constexpr const char* kSaveAccount =
    "INSERT INTO accounts (email, plan, invited, edits_used) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (email) DO UPDATE SET plan = excluded.plan, invited = excluded.invited, "
    "edits_used = excluded.edits_used";
constexpr const char* kSaveEndpoint =
    "INSERT INTO endpoints (name, account, forward_path, paused) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (name) DO UPDATE SET account = excluded.account, "
    "forward_path = excluded.forward_path, paused = excluded.paused";
// Replacing the whole row costs no ordering here: the table has no rowid, and load puts the tokens
// in a map.
constexpr const char* kSaveToken =
    "INSERT OR REPLACE INTO tokens (digest, account) VALUES (?1, ?2)";
constexpr const char* kDeleteToken = "DELETE FROM tokens WHERE digest = ?1";
constexpr const char* kAddRequest =
    "INSERT INTO requests (id, endpoint, method, path, raw_path, query, body, event, source_ip, "
    "received_us, forward_status, forward_ms, forward_error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char* kAddHeader =
    "INSERT INTO request_headers (request_id, position, name, value) VALUES (?1, ?2, ?3, ?4)";
// The id is ?1 although it comes last in the text, so saveForward passes it first. An id with no
// row changes nothing and still counts as success.
constexpr const char* kSaveForward =
    "UPDATE requests SET forward_status = ?2, forward_ms = ?3, forward_error = ?4 WHERE id = ?1";
constexpr const char* kAddReplay =
    "INSERT INTO replays (id, request_id, target, status, ms, error, created_us) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kLoadAccounts =
    "SELECT email, plan, invited, edits_used FROM accounts ORDER BY rowid";
constexpr const char* kLoadEndpoints =
    "SELECT name, account, forward_path, paused FROM endpoints ORDER BY rowid";
constexpr const char* kLoadTokens = "SELECT digest, account FROM tokens";
// The binary search in load depends on this ascending order.
constexpr const char* kLoadRequests =
    "SELECT id, endpoint, method, path, raw_path, query, body, event, source_ip, received_us, "
    "forward_status, forward_ms, forward_error FROM requests ORDER BY id";
constexpr const char* kLoadHeaders =
    "SELECT request_id, name, value FROM request_headers ORDER BY request_id, position";
constexpr const char* kLoadReplays =
    "SELECT request_id, id, target, status, ms, error, created_us FROM replays "
    "ORDER BY request_id, id";
// max over an empty table is NULL, which coalesce turns into 0; the query yields one row either
// way.
constexpr const char* kLastReplay = "SELECT coalesce(max(id), 0) FROM replays";

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// Anything finer than a microsecond is cut off, so 1999 ns is stored as 1.
int64_t toMicros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromMicros(int64_t us) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

// One prepared statement, finalized when it goes. Parameters are always bound, never spliced.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and its code in rc_; step hands that code back, so callers
  // test a single result.
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <class... Args>
  void bindAll(const Args&... args) {
    // The comma fold runs left to right, so the first argument goes to ?1, the second to ?2 and so
    // on. Pass text as std::string: a bare char pointer would convert to bool and be stored as 1.
    int i = 0;
    (bind(++i, args), ...);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // After a failed prepare or bind the statement is not run, so no row is written with a
    // parameter left out.
    if (rc_ != SQLITE_OK) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }

  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    // Reading as a blob keeps NUL bytes and bytes that are not UTF-8, for TEXT and BLOB columns
    // alike. The pointer is null for NULL and for a zero-length value, and both give an empty
    // string.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : "";
  }
  std::optional<int64_t> optInteger(int col) const {
    // sqlite3_column_int64 gives 0 for NULL, so the type is asked first to keep 0 ms apart from no
    // time at all.
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return integer(col);
  }
  std::optional<std::string> optText(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }

 private:
  void check(int rc) {
    // The first error wins: after a failed prepare the binds fail too and would hide the cause.
    if (rc_ == SQLITE_OK) rc_ = rc;
  }
  void bind(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bind(int i, int v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, bool v) { bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  void bind(int i, const std::string& v) {
    // With SQLITE_STATIC, SQLite keeps the pointer without copying, so the string has to outlive
    // the last step; the arguments of exec live through the whole call.
    check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void bind(int i, const Blob& v) {
    // A zero-length blob needs a non-null pointer to stay a blob rather than NULL.
    check(sqlite3_bind_blob64(stmt_, i, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(),
                              SQLITE_STATIC));
  }
  void bind(int i, const std::optional<int64_t>& v) {
    if (v) return bind(i, *v);
    check(sqlite3_bind_null(stmt_, i));
  }
  void bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    check(sqlite3_bind_null(stmt_, i));
  }

  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Ends a transaction: commits when asked, else rolls back (also when an error leaves early).
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so a locked file shows up here instead of at the
    // first write.
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool begun() const { return ok_; }
  bool commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

int64_t pragmaNumber(sqlite3* db, const char* pragma) {
  Statement s(db, pragma);
  // -1 stands for a failed read, which is why prepareSchema tests for values below zero.
  return s.step() == SQLITE_ROW ? s.integer(0) : -1;
}

}  // namespace

qz::Result<std::unique_ptr<StateFile>> StateFile::open(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An error here does not end the call: the folder check below decides, and ec only adds the
  // reason to its message.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) {
    return qz::fail("state folder " + qz::quote(dir) + " is not a folder it can use" +
                    (ec ? ": " + ec.message() : ""));
  }
  const std::string path = (fs::path(dir) / kFileName).string();
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is wrapped before rc is looked at, since SQLite usually returns one even when
  // opening fails. It carries the error text and must still be closed, which the destructor does.
  auto file = std::unique_ptr<StateFile>(new StateFile(db, path));
  if (rc != SQLITE_OK) return file->failure("can't open");
  if (auto st = file->prepareSchema(); !st) return qz::fail(st.error());
  return file;
}

StateFile::~StateFile() {
  sqlite3_close_v2(db_);
}

std::unexpected<qz::Error> StateFile::failure(const std::string& what) const {
  // The low byte of an extended code is its primary code: 517, a kind of SQLITE_BUSY, becomes 5. A
  // null handle means SQLite could not allocate one.
  const int code = db_ ? sqlite3_extended_errcode(db_) & 0xff : SQLITE_NOMEM;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) msg = "another devservice is using it";
  return qz::fail("state file " + qz::quote(path_) + ": " + what + ": " + msg);
}

qz::Status StateFile::prepareSchema() {
  // One process owns the file: a second devservice on the same folder is refused rather than
  // writing records the first one does not know about. Exclusive mode also lets WAL work
  // without a shared-memory file.
  if (sqlite3_exec(db_, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return failure("can't lock");
  }
  {
    Statement wal(db_, "PRAGMA journal_mode = WAL");
    if (wal.step() != SQLITE_ROW) return failure("can't read");
    if (wal.text(0) != "wal") return failure("can't switch to write-ahead logging");
  }
  // Every commit reaches the disk before the answer that depends on it is sent.
  if (sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure("can't set up");
  }
  // Journal mode and synchronous are set before this point because SQLite does not change them
  // inside a transaction. Checking and creating share one transaction, so a crash halfway cannot
  // leave tables without their version numbers.
  Transaction tx(db_);
  if (!tx.begun()) return failure("can't lock");
  const int64_t appID = pragmaNumber(db_, "PRAGMA application_id");
  const int64_t version = pragmaNumber(db_, "PRAGMA user_version");
  const int64_t tables = pragmaNumber(db_, "SELECT count(*) FROM sqlite_schema");
  if (appID < 0 || version < 0 || tables < 0) return failure("can't read");
  // Both must be zero for a new file: a database with id 0 and one table falls to the next branch
  // and is refused.
  if (appID == 0 && tables == 0) {
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_,
                     ("PRAGMA application_id = " + std::to_string(kApplicationID) +
                      "; PRAGMA user_version = " + std::to_string(kSchemaVersion))
                         .c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failure("can't create the tables");
    }
  } else if (appID != kApplicationID) {
    return qz::fail("state file " + qz::quote(path_) +
                    " belongs to another program; choose another --state folder");
  } else if (version != kSchemaVersion) {
    // Older versions are refused as well as newer ones. A change to kSchema needs a new
    // kSchemaVersion, or old files would pass this check and fail later in the statements.
    return qz::fail("state file " + qz::quote(path_) + " has schema version " +
                    std::to_string(version) + "; this devservice reads version " +
                    std::to_string(kSchemaVersion));
  }
  // In exclusive mode the lock stays with the connection after the commit, until it is closed.
  if (!tx.commit()) return failure("can't lock");
  return {};
}

template <class... Args>
qz::Status StateFile::exec(const char* sql, const Args&... args) {
  Statement s(db_, sql);
  s.bindAll(args...);
  // Called alone, the statement commits by itself; inside addRequest it joins the open
  // transaction. Only SQLITE_DONE counts as success, so sql must not return rows.
  if (s.step() != SQLITE_DONE) return failure("can't write");
  return {};
}

qz::Status StateFile::saveAccount(const Account& a) {
  return exec(kSaveAccount, a.email, a.plan, a.invited, a.editsUsed);
}

qz::Status StateFile::saveEndpoint(const Endpoint& e) {
  // load leaves the fields not listed here at their defaults, so the secret has to be supplied
  // again after a restart.
  return exec(kSaveEndpoint, e.name, e.account, e.forwardPath, e.paused);
}

qz::Status StateFile::saveToken(const std::string& digest, const std::string& email) {
  return exec(kSaveToken, digest, email);
}

qz::Status StateFile::deleteToken(const std::string& digest) {
  return exec(kDeleteToken, digest);
}

qz::Status StateFile::addRequest(const StoredRequest& r) {
  // The request and its headers are stored together or not at all. Replays held in r are not
  // written here; they go through addReplay.
  Transaction tx(db_);
  if (!tx.begun()) return failure("can't write");
  const Outcome& f = r.forward;
  auto st = exec(kAddRequest, r.id, r.endpoint, r.method, r.path, r.rawPath, r.query, Blob{r.body},
                 r.event, r.sourceIP, toMicros(r.receivedAt), f.status, f.ms, f.error);
  for (size_t i = 0; st && i < r.headers.size(); ++i) {
    st = exec(kAddHeader, r.id, static_cast<int64_t>(i), r.headers[i].first, r.headers[i].second);
  }
  // exec has already built the message, so the rollback in tx's destructor cannot replace the
  // cause it reports.
  if (!st) return st;
  if (!tx.commit()) return failure("can't write");
  return {};
}

qz::Status StateFile::saveForward(int64_t requestID, const Outcome& o) {
  return exec(kSaveForward, requestID, o.status, o.ms, o.error);
}

qz::Status StateFile::addReplay(int64_t requestID, const ReplayRecord& rp) {
  const Outcome& o = rp.outcome;
  // The caller chooses the id; one already stored breaks the primary key and comes back as an
  // error.
  return exec(kAddReplay, rp.id, requestID, rp.target, o.status, o.ms, o.error,
              toMicros(rp.createdAt));
}

qz::Result<SavedState> StateFile::load() {
  SavedState out;
  auto rows = [&](const char* sql, auto onRow) -> qz::Status {
    Statement s(db_, sql);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) onRow(s);
    if (rc != SQLITE_DONE) return failure("can't read");
    return {};
  };
  // Headers and replays arrive sorted by request id, as the requests are.
  auto requestByID = [&](int64_t id) -> StoredRequest* {
    // With ids 1, 3 and 4, a search for 3 finds it, while a search for 2 stops at 3, fails the id
    // comparison and gives null.
    auto it = std::lower_bound(out.requests.begin(), out.requests.end(), id,
                               [](const StoredRequest& r, int64_t v) { return r.id < v; });
    return it != out.requests.end() && it->id == id ? &*it : nullptr;
  };
  qz::Status st = rows(kLoadAccounts, [&](const Statement& s) {
    out.accounts.push_back(
        Account{s.text(0), s.text(1), s.integer(2) != 0, static_cast<int>(s.integer(3))});
  });
  // A table is read only if those before it succeeded, so the first error is the one returned.
  if (st) {
    st = rows(kLoadEndpoints, [&](const Statement& s) {
      Endpoint e;
      e.name = s.text(0);
      e.account = s.text(1);
      e.forwardPath = s.text(2);
      e.paused = s.integer(3) != 0;
      out.endpoints.push_back(std::move(e));
    });
  }
  if (st) {
    st = rows(kLoadTokens, [&](const Statement& s) { out.tokens[s.text(0)] = s.text(1); });
  }
  if (st) {
    st = rows(kLoadRequests, [&](const Statement& s) {
      StoredRequest r;
      r.id = s.integer(0);
      r.endpoint = s.text(1);
      r.method = s.text(2);
      r.path = s.text(3);
      r.rawPath = s.text(4);
      r.query = s.text(5);
      r.body = s.text(6);
      r.event = s.text(7);
      r.sourceIP = s.text(8);
      r.receivedAt = fromMicros(s.integer(9));
      r.forward = Outcome{s.optInteger(10), s.optInteger(11), s.optText(12)};
      out.requests.push_back(std::move(r));
    });
  }
  if (st) {
    st = rows(kLoadHeaders, [&](const Statement& s) {
      // Rows come in position order, so appending restores the original header order. A row whose
      // request is absent is skipped.
      if (StoredRequest* r = requestByID(s.integer(0))) {
        r->headers.emplace_back(s.text(1), s.text(2));
      }
    });
  }
  if (st) {
    st = rows(kLoadReplays, [&](const Statement& s) {
      if (StoredRequest* r = requestByID(s.integer(0))) {
        r->replays.push_back(ReplayRecord{s.integer(1), s.text(2),
                                          Outcome{s.optInteger(3), s.optInteger(4), s.optText(5)},
                                          fromMicros(s.integer(6))});
      }
    });
  }
  if (st) {
    st = rows(kLastReplay, [&](const Statement& s) { out.lastReplayID = s.integer(0); });
  }
  if (!st) return qz::fail(st.error());
  return out;
}

}  // namespace devservice
