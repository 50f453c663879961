#pragma once
// The inspector's state and rules, with no networking: the bounded ring of this run's
// deliveries, the tunnel's state, their JSON forms, and the guards of the local page (the
// Host check, the access token and its cookie, the rule for requests that change state).
// The server unit routes each request through here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "proto/message.hpp"
#include "requests.hpp"

namespace qz::inspector {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// One delivery of this run: the request as it was forwarded and the local answer as it came.
struct Delivery {
  int64_t seq = 0;  // this run's number, from 1
  int64_t id = 0;   // the stored request's id
  int64_t replayId = 0;
  std::string time;  // RFC 3339 UTC with milliseconds
  std::string method, path, query, event;
  int64_t status = 0;  // 0 when the delivery failed
  std::string error;
  int64_t durationMs = 0;
  Headers requestHeaders;
  std::string requestBody;
  bool answered = false;  // the local server answered (status, headers, body below)
  Headers answerHeaders;
  std::string answerBody;
  bool truncated = false;  // the answer's body was cut at the read limit

  size_t bytes() const { return requestBody.size() + answerBody.size(); }
};

// The delivery of req that resp describes, received at `at`; answerLimit is the most of an
// answer's body that is read.
Delivery deliveryOf(const proto::Message& req, const proto::Message& resp,
                    std::chrono::system_clock::time_point at, size_t answerLimit);

// The last deliveries, at most maxCount of them and maxBytes of their bodies; the oldest go
// first. The newest stays even alone beyond the bytes.
class Ring {
 public:
  explicit Ring(size_t maxCount = 1000, size_t maxBytes = 64u << 20)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // Numbers d and keeps it.
  const Delivery& add(Delivery d);
  const Delivery* find(int64_t seq) const;
  // Oldest first.
  const std::deque<Delivery>& all() const { return kept_; }
  size_t bytes() const { return bytes_; }

 private:
  size_t maxCount_, maxBytes_;
  std::deque<Delivery> kept_;
  size_t bytes_ = 0;
  int64_t next_ = 1;
};

// The tunnel as the page shows it.
struct TunnelState {
  std::string state = "connecting";  // connecting, connected, reconnecting, stopped
  std::string endpoint, url, forward, message;
  int64_t retryIn = 0;  // seconds, when reconnecting
};

std::string summaryJSON(const Delivery& d);
std::string deliveriesJSON(const Ring& ring);
std::string detailJSON(const Delivery& d);
// The request's headers with nothing masked.
std::string revealJSON(const Delivery& d);
std::string stateJSON(const TunnelState& s);
std::string errorJSON(std::string_view message);

// A new access token: 128 random bits from the system's generator, as 32 hex digits.
Result<std::string> newToken();
// The Host header names this server exactly: localhost (any case), 127.0.0.1 or [::1], then
// ":" and the port. Nothing more and nothing less.
bool hostAllowed(std::string_view host, int port);
// Equal in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);
// The value of the cookie called name in a Cookie header, if it is there.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);
// A request that changes state carries the custom header and comes from this very page.
bool postAllowed(std::string_view host, std::string_view origin, std::string_view marker);

inline constexpr std::string_view cookieName = "qz_inspector";
inline constexpr std::string_view markerHeader = "X-Qz-Inspector";
inline constexpr std::string_view noAccessText = "open the address that qz listen printed";
inline constexpr size_t maxRequestBody = 16u << 20;

// One request to the inspector, as far as the rules look at it.
struct Ask {
  std::string method, target, host, cookie, origin, marker, body;
};

// One answer; extra headers beyond those every answer carries.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
};

// What the server must do beyond a ready reply: open the event stream, or make a call to
// the service off the event loop.
enum class Later { nothing, events, history, historyDetail, replay };

struct Routed {
  Reply reply;
  Later later = Later::nothing;
  requestsFilter filter;  // history
  int64_t id = 0;         // historyDetail, replay
  replayEdits edits;      // replay
};

// The page's assets, embedded at build time.
struct Assets {
  std::string_view index, script, style;
};

// The rules of one run: which port and token, and what the ring and the tunnel hold.
class Inspector {
 public:
  Inspector(std::string token, Assets assets) : token_(std::move(token)), assets_(assets) {}

  void setPort(int port) { port_ = port; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  Ring& ring() { return ring_; }
  TunnelState& state() { return state_; }

  // The guards first, then the answer or what the server must do.
  Routed route(const Ask& ask) const;

 private:
  Routed routeApi(const Ask& ask, std::string_view path, std::string_view query) const;
  Routed routeDelivery(const Ask& ask, std::string_view rest) const;

  std::string token_;
  Assets assets_;
  int port_ = 0;
  Ring ring_;
  TunnelState state_;
};

// The standard headers of every answer: a strict content policy, no sniffing, no referrer,
// no caching.
const std::vector<std::pair<std::string_view, std::string_view>>& standardHeaders();

// Makes the call to the service that a routed request asks for (history, historyDetail or
// replay), as the requests, request and replay commands make it, and answers with its JSON
// or 502 and the error. Blocks: never on the event loop. abandon as for callJSON.
Reply serviceReply(const Common& c, const Routed& r, const std::atomic<bool>* abandon);

// The history's filters from a query string (limit, before, q, failed, replayed); the limit
// is kept between 1 and 200.
requestsFilter historyFilter(std::string_view query);
// The replay's edits from the page's JSON: {"id", "method"?, "path"?, "headers"?, "body"?,
// "resign"?}.
Result<std::pair<int64_t, replayEdits>> replayAsk(std::string_view body);

}  // namespace qz::inspector
