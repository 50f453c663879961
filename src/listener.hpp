#pragma once
// The state of one listen run and the plain pieces of the tunnel: addresses, forward paths,
// the reconnect delay, the header rules and the delivery line. No networking here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config.hpp"
#include "proto/message.hpp"

namespace qz {

// The time limits and sizes of the tunnel. The defaults are the product's; tests shorten
// them through the environment variables read by tunnelLimitsFromEnv.
struct TunnelLimits {
  std::chrono::milliseconds dial{15'000};      // look-up, connect, TLS and upgrade
  std::chrono::milliseconds write{30'000};     // one message to the service
  std::chrono::milliseconds exchange{30'000};  // one whole local exchange
  size_t readLimit = 64u << 20;                // one incoming message
  size_t answerLimit = 64u << 10;              // bytes of a local answer's body kept
  size_t queue = 64;                           // responses waiting to be written
  size_t concurrency = 64;                     // deliveries in flight (--concurrency)
  // Webhooks waiting for a place in flight, by count and by bytes of their messages; past
  // either the tunnel is not read. A sixteenth of the read limit keeps a flood of large
  // webhooks near the memory of the deliveries in flight, and a thousand small ones cost
  // little while they ride out a burst.
  size_t waiting = 1024;
  size_t waitingBytes = 16u << 20;
  std::chrono::milliseconds ping{15'000};      // of silence from the service before a ping
  std::chrono::milliseconds pongWait{10'000};  // after the ping, for anything at all
  size_t output = 1u << 20;                    // bytes of console lines waiting to be written
  // How long a delivery that finds nothing listening tries again (--wait); none by default.
  std::chrono::milliseconds serverWait{0};
};

// Reads QZ_TEST_DIAL_TIMEOUT_MS, QZ_TEST_WRITE_TIMEOUT_MS, QZ_TEST_EXCHANGE_TIMEOUT_MS,
// QZ_TEST_PING_INTERVAL_MS and QZ_TEST_PONG_TIMEOUT_MS (milliseconds, positive) and
// QZ_TEST_OUTPUT_BUFFER_BYTES; anything else keeps the default.
TunnelLimits tunnelLimitsFromEnv();

// Whether the service is still there. A connection that a sleeping laptop, a NAT or a proxy
// dropped without a word stays open for ever: no error comes and nothing arrives. So after
// a quiet spell the tunnel pings, and when nothing at all comes back in time the session has
// failed. Anything from the service counts as an answer. The times come from the caller, so
// the rule is tested without waiting.
class Liveness {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  enum class Action { none, ping, dead };

  Liveness(std::chrono::milliseconds interval, std::chrono::milliseconds wait,
           Steady::time_point now, Wall::time_point wall);

  // Something came from the service.
  void heard(Steady::time_point now) { lastHeard_ = now; }
  // What to do at a check. The monotonic clock stands still while the machine sleeps and the
  // wall clock does not: a wall clock that moved ahead of it by more than the interval means
  // a sleep (or a clock set forward), and the connection is checked at once.
  Action check(Steady::time_point now, Wall::time_point wall);
  // When to check next: when a ping or the end of its wait falls due, and at least every
  // checkEvery so that waking from a sleep is seen soon.
  Steady::time_point nextCheck(Steady::time_point now) const;

  static constexpr std::chrono::milliseconds checkEvery{1'000};

 private:
  std::chrono::milliseconds interval_, wait_;
  Steady::time_point lastHeard_;
  std::optional<Steady::time_point> pinged_;  // a ping waits for an answer since then
  Wall::duration wallAhead_;                  // the wall clock less the monotonic one
};

// One listen run, filled before the first session and read-only afterwards.
struct Listener {
  Common c;
  std::string endpoint;  // empty: the service picks the account's first endpoint
  std::string host = "localhost";
  int port = 0;
  std::string path;  // the --path forward path in normal form, possibly empty
  bool quiet = false;
  bool https = false;       // the local server speaks TLS
  bool skipVerify = false;  // with https: any certificate of the local server is accepted
  bool json = false;        // deliveries as JSON lines; everything else on standard error
  bool ui = false;          // serve the inspector page on loopback (--ui)
  int uiPort = 4041;        // its port; 0: any free port
  TunnelLimits limits;

  // "host:port", the host in brackets when it holds a ":".
  std::string hostPort() const;
  // "http://host:port", or "https://" with https.
  std::string origin() const;
  // The local URL of a webhook under a forward path in normal form.
  std::string target(std::string_view forwardPath, const proto::Message& req) const;
  // The same without the origin: the path and query of the local request.
  std::string requestTarget(std::string_view forwardPath, const proto::Message& req) const;
  // The WebSocket address of the service's tunnel.
  std::string wsURL() const;
};

// The encoded path a webhook is delivered to (below the forward path): the path as it reached
// the endpoint with its dot segments resolved, so it can never climb above the forward path.
std::string deliveredPath(const proto::Message& req);
// Text that can stand as the host of a URL: not empty, no space, control character or any
// of / ? # @ [ ] \.
bool isHostText(std::string_view h);

// The host --host names, an IPv6 literal without its brackets; an error for a value that holds
// a scheme, a port or a path, which belong elsewhere on the command line.
Result<std::string> forwardHost(std::string_view value);

// A port number as the commands take it: decimal, 1 to 65535 (a sign and leading zeros allowed).
bool parsePort(std::string_view s, int& port);

// Trimmed, a leading "/", no trailing "/"; "/" alone and blank text become empty.
std::string normalizePath(std::string_view path);

// Header names never copied onto a local request, in canonical form. Built before main.
extern const std::set<std::string, std::less<>> hopHeaders;
// Whether a header name, in canonical form (canonicalHeaderKey), is one of them.
bool isHopHeader(std::string_view name);

// The wait before the next session: uniform below delay, never under 100 ms.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay);
// A wait rounded to 100 ms (halves away from zero) in the reconnect line's form:
// "700ms", "1s", "1.3s".
std::string formatWait(std::chrono::nanoseconds wait);
// A duration written as the reconnect line writes one: a whole or decimal number and a unit,
// "500ms", "10s", "1.5s", "2m", "1h". Nothing for any other text or for zero.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// "<1 ms" at 0 or below, else "12 ms".
std::string formatMS(int64_t ms);
// Whether a delivery line is printed: always, or in quiet mode only for errors and >= 400.
bool shouldLog(bool quiet, const proto::Message& resp);
// The delivery line, ending in a line feed; clock is the "15:04:05" time of day.
std::string deliveryLine(const proto::Message& req, const proto::Message& resp,
                         std::string_view clock);
// The local time of day as "15:04:05".
std::string clockNow();

// The delivery as one compact JSON object and a line feed, for scripts; time is RFC 3339.
std::string deliveryJSON(const proto::Message& req, const proto::Message& resp,
                         std::string_view time);
// Now in RFC 3339 with milliseconds and the local offset.
std::string timeNow();

}  // namespace qz
