#pragma once
// The inside of devservice: the Asio event loop, the HTTP routes and the tunnels. Only the
// devservice units include this header; everything outside uses service.hpp.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "json.hpp"
#include "proto/message.hpp"
#include "service.hpp"
#include "store.hpp"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace proto = qz::proto;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
template <class T>
using Task = asio::awaitable<T>;
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Captured and replayed bodies larger than this are refused.
inline constexpr size_t kMaxBody = 32 * 1024 * 1024;
// Webhook senders may put large values in headers; the hosted service takes them too.
inline constexpr uint32_t kMaxHeader = 1024 * 1024;
// What the service keeps of a target's answer to a replay.
inline constexpr size_t kMaxReplayBody = 64 * 1024;

Response jsonResponse(unsigned status, const qz::json::Value& v);
Response errorResponse(unsigned status, std::string_view msg, bool notInvited = false);
Response textResponse(unsigned status, std::string body, std::string_view contentType);
// Now as the Date header of every answer has it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate();

// A request target split at "?": the raw path and the raw query.
struct Target {
  std::string path;
  std::string query;
};
Target splitTarget(std::string_view target);
// Resolves %XX escapes (and "+" as space when asked); malformed escapes stay as they are.
std::string percentDecode(std::string_view s, bool plusAsSpace = false);
// The value of one query parameter, decoded; nothing when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view key);
// The stored headers of an incoming request, in arrival order.
HeaderList headerList(const Request& req);
qz::json::HeaderMap headerMap(const HeaderList& headers);

// Parses a request body that must be one JSON object (an empty body counts as {}); the error
// is a 400 answer.
std::expected<qz::json::Value, Response> jsonObjectBody(const Request& req);

// The token of an "Authorization: Bearer ..." header, or "".
std::string bearerToken(const Request& req);

// The signed-in account behind a request's bearer token.
struct Caller {
  std::string email;
  std::string plan;
};

// How a request sent down a tunnel ended.
struct Delivery {
  std::optional<proto::Message> response;
  std::string error;  // the tunnel closed or the wait timed out
  bool timedOut = false;
};

// Close codes a close frame may carry.
bool sendableCloseCode(int code);

// The tunnel message that delivers a stored (or edited) request.
proto::Message requestMessage(const StoredRequest& r, int64_t replayID);
// What the service records of a delivery.
Outcome outcomeOf(const Delivery& d);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(Service::Impl& svc, websocket::stream<beast::tcp_stream> ws, std::string endpoint,
         std::string tokenDigest);
  // Accepts the upgrade, says hello and serves the connection to its end.
  Task<void> run(Request upgrade);
  // Sends a request message and waits for the matching response.
  Task<Delivery> deliver(proto::Message m, std::chrono::milliseconds timeout);
  // Both run on the event loop's thread.
  void fault(const Fault& f);
  void closeForPolicy(const std::string& reason);
  const std::string& tokenDigest() const { return tokenDigest_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Outgoing {
    enum Kind { text, close, drop } kind = text;
    std::string payload;
    websocket::close_reason reason;
  };
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<proto::Message> response;
  };

  void push(Outgoing o);
  Task<void> writer();
  Task<void> reader();
  void finish();

  Service::Impl& svc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string endpoint_;
  std::string tokenDigest_;
  std::deque<Outgoing> queue_;
  asio::steady_timer writeWake_;
  asio::steady_timer stallWake_;
  bool stalled_ = false;
  int savedReceiveBuffer_ = 0;  // before a stall shrank it
  bool closed_ = false;
  int clientCloseCode_ = 0;  // from the client's close frame
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Pending>> pending_;
};

struct Service::Impl {
  Options opts;
  Store store;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string base;
  std::thread thread;
  std::atomic<bool> stopped{false};
  // Guarded by the store's lock:
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::chrono::milliseconds delay{0};
  std::string delayPrefix;
  // An outage of the REST paths under refusePrefix: answered refuseStatus (0: none).
  int refuseStatus = 0;
  std::string refusePrefix, refuseReason;

  Task<void> acceptLoop();
  Task<void> serveConnection(tcp::socket sock);
  Task<Response> route(Request& req, const std::string& remoteIP);
  Task<void> applyDelay(const std::string& path);

  // Bearer token -> account; a 401 answer when there is none or it may not use the service.
  std::expected<Caller, Response> authenticate(const Request& req);

  // REST (rest.cpp).
  Response deviceStart(const Request& req);
  Response devicePoll(const Request& req);
  Response whoami(const Caller& c);
  Response revokeOwnToken(const Request& req);
  Response listEndpoints(const Caller& c);
  Response listRequests(const Caller& c, std::string_view query);
  Response requestDetail(const Caller& c, int64_t id, std::string_view query);
  // The verification page (device_page.cpp).
  Response devicePage(const Request& req, std::string_view query);
  // The download area (downloads.cpp).
  Response download(std::string_view name);
  // Capture (capture.cpp).
  Task<Response> capture(const Request& req, const std::string& remoteIP, std::string rawRest,
                         std::string query);
  // Replay (replay.cpp).
  Task<Response> replay(const Request& req, const Caller& c, int64_t id);
  // Tunnel handshake (tunnel.cpp): an answer when it is refused, else the stream is taken.
  Task<std::optional<Response>> connect(beast::tcp_stream& stream, Request& req);
  // Control API (control.cpp).
  Task<Response> controlAsync(const Request& req, std::string path);

  // Library API internals, called with the store locked.
  qz::Status revokeLocked(const std::string& token);
  qz::Status faultLocked(const std::string& endpoint, const Fault& f);
  qz::Status decideLocked(const std::string& userCode, const std::string& decision,
                          const std::string& email);
  std::string firstAccount() const;
  // Attaches the state file (with --state) and makes sure the first account and endpoint exist.
  qz::Status openState();
};

}  // namespace devservice
