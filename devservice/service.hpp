#pragma once
// devservice: a local stand-in for the hosted service on a loopback port. It speaks the REST
// API, the tunnel and the download area the CLI uses, keeps its state in memory (or in a
// SQLite file under stateDir, written through), and can inject faults for tests. Start it
// in-process with Service::start, or run the executable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace devservice {

struct Options {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  // The first account and its first endpoint.
  std::string email = "dev@example.com";
  std::string plan = "Pro";
  std::string endpoint = "default";
  std::string forwardPath;
  std::string secret;  // the endpoint's signing secret
  // Tokens issued to the first account at start, so tests can skip the sign-in.
  std::vector<std::string> tokens;
  bool autoApprove = false;          // sign-in codes are approved when created
  bool control = false;              // serve the /_control/ API
  bool allowPrivateTargets = false;  // let replays reach loopback and private addresses
  std::string dlDir;                 // the download area's files; empty: none
  std::string stateDir;              // where state is kept across runs; empty: memory only
  int deviceInterval = 1;            // seconds between sign-in polls
  int deviceExpiresIn = 600;         // lifetime of a sign-in code, seconds
  std::chrono::milliseconds forwardTimeout{40000};  // wait for the CLI's answer
};

enum class FaultKind {
  close,     // close the tunnel with code and reason
  drop,      // drop the connection without a close frame
  garbage,   // send a message that is not JSON
  oversize,  // send a message of size bytes (default 64 MiB + 1)
  stall,     // stop reading the tunnel, so the client's writes back up
  resume,    // read again after a stall
};

struct Fault {
  FaultKind kind = FaultKind::close;
  int code = 1000;
  std::string reason;
  size_t size = 0;
};

// Parses "close", "drop", ...; nothing for another word.
std::optional<FaultKind> faultKindFromName(std::string_view name);

class Service {
 public:
  // Binds, starts serving on a thread of its own and returns; stop() or destruction ends it.
  static qz::Result<std::unique_ptr<Service>> start(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:41877", no trailing "/".
  std::string baseURL() const;
  void stop();
  // Blocks until SIGINT or SIGTERM arrives (the executable's main loop).
  void waitForSignal();

  qz::Status addAccount(const std::string& email, const std::string& plan, bool invited = true);
  qz::Status setPlan(const std::string& email, const std::string& plan);
  // owner empty: the first account.
  qz::Status addEndpoint(const std::string& name, const std::string& owner = "",
                         const std::string& forwardPath = "", const std::string& secret = "");
  qz::Status pauseEndpoint(const std::string& name, bool paused = true);
  // A new token for the account (empty: the first account).
  qz::Result<std::string> issueToken(const std::string& email = "");
  // Revokes the token and closes its tunnels with 1008.
  qz::Status revokeToken(const std::string& token);
  // Decides a pending sign-in code as a person would on the verification page.
  qz::Status decideDevice(const std::string& userCode, const std::string& decision,
                          const std::string& email = "");
  // Acts on the tunnel connected to the endpoint; fails when none is.
  qz::Status injectFault(const std::string& endpoint, const Fault& f);
  // Delays every answer whose path starts with prefix (empty: all but /_control/).
  void setDelay(std::chrono::milliseconds d, const std::string& prefix = "");
  // Waits until the endpoint's tunnel is (or is no longer) connected; false on time-out.
  bool waitListening(const std::string& endpoint, bool listening,
                     std::chrono::milliseconds timeout);
  // How many tunnel sessions the endpoint has had.
  int connects(const std::string& endpoint) const;
  size_t requestCount() const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
