// One tunnel session: dial the service's WebSocket, read messages, start a delivery per
// webhook, write the responses back, and decide how the session ended.

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api.hpp"
#include "batched_stream.hpp"
#include "color.hpp"
#include "json.hpp"
#include "outbox.hpp"
#include "platform.hpp"
#include "safe.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;
using Response = Outbox::Response;

namespace {

// How long an orderly close may wait for the service's answer before the connection goes.
constexpr std::chrono::seconds closeWait{2};

// Where the tunnel is, taken from its ws://, wss://, http:// or https:// address.
struct WsAddress {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // the Host header: as written in the address
  std::string target;     // path and query
};

Result<WsAddress> parseWsURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("malformed address " + quote(url));
  std::string_view scheme = url.substr(0, sep);
  WsAddress a;
  if (equalFold(scheme, "wss") || equalFold(scheme, "https")) {
    a.tls = true;
  } else if (!equalFold(scheme, "ws") && !equalFold(scheme, "http")) {
    return fail("unexpected address scheme " + quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  a.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!a.target.empty() && a.target[0] == '?') a.target = "/" + a.target;
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  a.authority = std::string(authority);
  std::string_view host = authority, port;
  if (startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("malformed host in " + quote(url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (startsWith(after, ":")) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host in " + quote(url));
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

using PlainWs = websocket::stream<BatchedStream<tcp::socket>>;
using TlsWs = websocket::stream<BatchedStream<ssl::stream<tcp::socket>>>;

// Everything of one session that its writer and delivery tasks share; they hold it, so it
// outlives the session's own coroutine when they do.
template <class Ws>
struct Shared : std::enable_shared_from_this<Shared<Ws>> {
  template <class... StreamArgs>
  Shared(const Executor& ex, Context& run, size_t queueRoom, StreamArgs&&... args)
      : ws(ex, std::forward<StreamArgs>(args)...), ctx(run), outbox(ex, queueRoom) {}

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  Ws ws;
  Context ctx;  // the session context, a child of the run's
  Outbox outbox;
  bool closing = false;

  void tearDown() {
    ErrorCode ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // The session context's end: free the outbox's waiters, then close the connection, with
  // an orderly close when the user interrupted.
  void end(bool interrupted) {
    outbox.close();
    if (interrupted) {
      spawn(ws.get_executor(),
            closeOrderly(this->shared_from_this(),
                         websocket::close_reason(websocket::close_code::normal)));
    } else {
      tearDown();
    }
  }

  // A closing handshake, given up after closeWait.
  static Task<void> closeOrderly(std::shared_ptr<Shared> s, websocket::close_reason reason) {
    if (s->closing) co_return;
    s->closing = true;
    Deadline giveUp(s->ws.get_executor(), closeWait, [p = s.get()] { p->tearDown(); });
    co_await s->ws.async_close(reason, asTuple);
  }
};

std::shared_ptr<ssl::context> tlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErrorCode ignored;
  ctx->set_default_verify_paths(ignored);
  // Where the system keeps its own store of trusted roots (Windows), those are trusted too.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (const std::string& der : platform::systemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  ctx->set_verify_mode(ssl::verify_peer, ignored);
  return ctx;
}

std::string statusText(const websocket::response_type& res) {
  std::string reason(res.reason());
  return std::to_string(res.result_int()) + (reason.empty() ? "" : " " + reason);
}

// The error for a handshake the service answered with something other than an upgrade.
Error refusal(const Listener& l, const websocket::response_type& res) {
  const std::string& body = res.body();
  switch (res.result_int()) {
    case 401:
      return authError(unauthorized(body)).error();
    case 403: {
      std::string text;
      if (auto v = json::parse(body); v && v->is_object()) {
        json::Reader(*v, "refusal").field("error", text);
      }
      if (text.empty()) text = "the server refused to forward this endpoint";
      return refusedError(safe(text).str()).error();
    }
    case 404:
      return authError("no endpoint named " + quote(l.endpoint) + ". See: qz endpoints").error();
    default:
      return fail("can't connect to " + l.c.server + ": the WebSocket handshake was answered " +
                  statusText(res))
          .error();
  }
}

template <class Ws>
Task<Status> dial(const Listener& l, Context& run, Shared<Ws>& s, const WsAddress& a) {
  const auto& ex = s.ws.get_executor();
  tcp::resolver resolver(ex);
  auto abandon = [&] {
    resolver.cancel();
    s.tearDown();
  };
  Deadline deadline(ex, l.limits.dial, abandon);
  auto hook = run.onCancel(abandon);
  auto failed = [&](const ErrorCode& ec) -> Status {
    std::string why = deadline.expired()
                          ? "timed out after " + std::to_string(l.limits.dial.count()) + "ms"
                          : ec.message();
    return fail("can't connect to " + l.c.server + ": " + why);
  };

  auto [rec, results] = co_await resolver.async_resolve(a.host, a.port, asTuple);
  if (rec) co_return failed(rec);
  auto& socket = beast::get_lowest_layer(s.ws);
  auto [cec, ep] = co_await asio::async_connect(socket, results, asTuple);
  if (cec) co_return failed(cec);
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = s.ws.next_layer().next_layer();
    ErrorCode notAnAddress;
    asio::ip::make_address(a.host, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(a.host), ignored);
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
    if (tec) co_return failed(tec);
  }

  s.ws.set_option(
      websocket::stream_base::decorator([auth = "Bearer " + l.c.token, device = deviceName(),
                                         agent = userAgent()](websocket::request_type& req) {
        req.set(beast::http::field::authorization, auth);
        req.set("X-Device-Name", device);
        req.set(beast::http::field::user_agent, agent);
      }));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = l.limits.dial;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  s.ws.set_option(limits);

  websocket::response_type res;
  auto [hec] = co_await s.ws.async_handshake(res, a.authority, a.target, asTuple);
  if (hec == websocket::error::upgrade_declined) co_return std::unexpected(refusal(l, res));
  if (hec) co_return failed(hec);
  co_return Status{};
}

// The most responses, and about the most bytes, that leave in one write.
constexpr int maxBatch = 64;
constexpr size_t maxBatchBytes = 1u << 20;

// Drains the outbox onto the socket: the responses waiting at the time leave together in one
// write, which must finish within the write limit. A failed write ends the session.
template <class Ws>
Task<void> writer(std::shared_ptr<Shared<Ws>> s, std::chrono::milliseconds limit) {
  s->ws.text(true);
  auto& below = s->ws.next_layer();
  std::string text;
  for (;;) {
    Response msg = co_await s->outbox.take();
    if (!msg || s->ctx.cancelled()) co_return;
    // One turn of the event loop first, so that the responses finishing in it join the batch.
    co_await asio::post(s->ws.get_executor(), asio::use_awaitable);
    if (s->ctx.cancelled()) co_return;
    Deadline deadline(s->ws.get_executor(), limit, [p = s.get()] { p->tearDown(); });
    below.hold();
    ErrorCode failed;
    for (int n = 1;; ++n) {
      text.clear();
      proto::encodeTo(text, *msg);
      auto [wec, written] = co_await s->ws.async_write(asio::buffer(text), asTuple);
      if (wec) {
        failed = wec;
        break;
      }
      // Only a response already waiting continues the batch.
      msg = n < maxBatch && below.gathered() < maxBatchBytes ? s->outbox.takeNow() : nullptr;
      if (!msg) break;
    }
    auto [rec] = co_await below.release(asTuple);
    if (failed || rec || s->ctx.cancelled()) {
      s->ctx.cancel();
      co_return;
    }
  }
}

// One webhook: deliver it, then hand the response to the writer unless the session has ended.
template <class Ws>
Task<void> deliver(std::shared_ptr<Shared<Ws>> s, LocalClient& client, std::string forwardPath,
                   proto::Message req) {
  auto resp = std::make_unique<proto::Message>(
      co_await forward(client, s->ctx, std::move(forwardPath), std::move(req)));
  if (s->ctx.cancelled()) co_return;
  co_await s->outbox.put(std::move(resp));
}

void printConnected(LocalClient& client, const proto::Message& hello, const std::string& fwd) {
  const Listener& l = client.listener();
  client.output().now(green("\u25CF") + " connected  " + safe(hello.URL) + " " + dim("\u2192") +
                      " " + safe(l.origin() + fwd) + "\n");
  client.output().now(
      dim("  Forwarding requests to " + safe(hello.Endpoint) + ". Ctrl+C to stop.") + "\n");
}

// Reads one whole message into buf; tooBig (and no error) when it is longer than limit.
// The limit is checked here rather than by the stream: its own refusal drops the connection
// with data still unread, and the reset can keep the close frame from the service.
struct ReadOutcome {
  ErrorCode error;
  bool tooBig = false;
};

template <class Ws>
Task<ReadOutcome> readMessage(Ws& ws, std::string& text, size_t limit) {
  auto buf = asio::dynamic_buffer(text);
  do {
    size_t room = limit - std::min(limit, buf.size());
    auto [ec, n] = co_await ws.async_read_some(buf, room + 1, asTuple);
    if (ec) co_return ReadOutcome{ec};
    if (buf.size() > limit) co_return ReadOutcome{{}, true};
  } while (!ws.is_message_done());
  co_return ReadOutcome{};
}

template <class Ws>
Task<Status> run(const Listener& l, LocalClient& client, Context& runCtx,
                 std::shared_ptr<Shared<Ws>> s, const WsAddress& a) {
  auto dialed = co_await dial(l, runCtx, *s, a);
  if (!dialed) {
    s->tearDown();
    co_return dialed;
  }
  s->ws.read_message_max(0);  // readMessage holds messages to the limit
  s->ws.auto_fragment(false);
  auto ending = s->ctx.onCancel([p = s.get(), &runCtx] { p->end(runCtx.cancelled()); });
  spawn(s->ws.get_executor(), writer(s, l.limits.write));

  std::string fwd = l.path;
  std::string text;  // one message; a large body takes its storage
  ErrorCode readErr;
  for (;;) {
    auto [ec, tooBig] = co_await readMessage(s->ws, text, l.limits.readLimit);
    if (ec) {
      readErr = ec;
      break;
    }
    if (tooBig) {
      co_await Shared<Ws>::closeOrderly(s, websocket::close_reason(websocket::close_code::too_big));
      break;
    }
    auto msg = proto::decodeTaking(text);
    text.clear();
    if (text.capacity() > (1u << 20)) text = std::string();  // after a large message
    if (!msg) {
      co_await Shared<Ws>::closeOrderly(
          s,
          websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"));
      break;
    }
    if (msg->Type == "hello") {
      if (l.path.empty()) fwd = normalizePath(msg->Forward);
      printConnected(client, *msg, fwd);
    } else if (msg->Type == "request") {
      spawn(s->ws.get_executor(), deliver(s, client, fwd, std::move(*msg)));
    }
  }

  Status result;
  if (runCtx.cancelled()) {
    result = {};
  } else if (readErr == websocket::error::closed &&
             s->ws.reason().code == websocket::close_code::policy_error) {
    const auto& why = s->ws.reason().reason;
    result = authError("disconnected by the server: " + safe({why.data(), why.size()}) +
                       " Run: qz login");
  } else {
    result = fail("connection lost");
  }
  s->ctx.cancel();
  s->tearDown();
  co_return result;
}

}  // namespace

Task<Status> session(const Listener& l, LocalClient& client, Context& runCtx) {
  auto address = parseWsURL(l.wsURL());
  if (!address) co_return fail("can't connect to " + l.c.server + ": " + address.error().msg);
  const auto& ex = client.executor();
  if (address->tls) {
    auto tls = tlsContext();
    auto s = std::make_shared<Shared<TlsWs>>(ex, runCtx, l.limits.queue, *tls);
    s->tls = tls;
    co_return co_await run(l, client, runCtx, s, *address);
  }
  auto s = std::make_shared<Shared<PlainWs>>(ex, runCtx, l.limits.queue);
  co_return co_await run(l, client, runCtx, s, *address);
}

}  // namespace qz::tunnel
