#pragma once
// The service's state on disk: one SQLite database in the --state folder, written through as
// the state changes, so a restart (or a crash) finds everything that was answered.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "error.hpp"
#include "store.hpp"

struct sqlite3;

namespace devservice {

// Everything a state file holds, as it was when the file was opened.
struct SavedState {
  std::deque<Account> accounts;               // in the order they were added
  std::deque<Endpoint> endpoints;             // without secrets: those never reach the disk
  std::map<std::string, std::string> tokens;  // sha256(token) -> e-mail
  std::deque<StoredRequest> requests;         // ascending ids, with headers and replays
  int64_t lastReplayID = 0;
};

class StateFile {
 public:
  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kFileName = "devservice.db";

  // Opens DIR/devservice.db, creating the folder and the file when they are missing, and
  // keeps it for this process alone until the object goes.
  static qz::Result<std::unique_ptr<StateFile>> open(const std::string& dir);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& path() const { return path_; }
  qz::Result<SavedState> load();

  // Each call is one transaction, durable when it returns.
  qz::Status saveAccount(const Account& a);    // added, or updated by e-mail
  qz::Status saveEndpoint(const Endpoint& e);  // added, or updated by name
  qz::Status saveToken(const std::string& digest, const std::string& email);
  qz::Status deleteToken(const std::string& digest);
  qz::Status addRequest(const StoredRequest& r);
  qz::Status saveForward(int64_t requestID, const Outcome& o);
  qz::Status addReplay(int64_t requestID, const ReplayRecord& rp);

 private:
  StateFile(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  qz::Status prepareSchema();
  // Runs sql with its parameters bound in order inside a transaction of its own.
  template <class... Args>
  qz::Status exec(const char* sql, const Args&... args);
  std::unexpected<qz::Error> failure(const std::string& what) const;

  sqlite3* db_;
  std::string path_;
};

}  // namespace devservice
