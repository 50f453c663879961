// One tunnel session: dial the service's WebSocket, read messages, start a delivery per
// webhook, write the responses back, and decide how the session ended.

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api.hpp"
#include "batched_stream.hpp"
#include "color.hpp"
#include "deliveries.hpp"
#include "frame_reader.hpp"
#include "handshake.hpp"
#include "json.hpp"
#include "outbox.hpp"
#include "proxy_route.hpp"
#include "route.hpp"
#include "safe.hpp"
#include "session_state.hpp"
#include "sockets.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "tunnel.hpp"
#include "url.hpp"
#include "ws_frame.hpp"

namespace qz::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;
using Response = Outbox::Response;

// One webhook: deliver it, then hand the response to the writer unless the session has ended.
// Its place in flight is given up only then.
template <class Stream>
Task<void> deliver(std::shared_ptr<Shared<Stream>> s, Deliveries::Waiting w) {
  auto resp = co_await forward(s->client, s->ctx, w.forwardPath, *w.req);
  w.req.reset();  // nothing of the request is held while the response waits for room
  if (!s->ctx.cancelled()) co_await s->outbox.put(std::move(resp));
  s->deliveries.done();
}

namespace {

// The system's keep-alive probes on the tunnel's connection, a second line behind the pings:
// the first after this long without anything received, then one every probeEvery.
constexpr int keepAliveIdleSeconds = 30;
constexpr int keepAliveProbeEverySeconds = 10;

// Where the tunnel is, and the proxy it is reached through, if any.
struct WsAddress : WebSocketURL {
  std::optional<proxy::Proxy> via;
};

using PlainStream = BatchedStream<tcp::socket>;
using TlsStream = BatchedStream<ssl::stream<tcp::socket>>;

std::shared_ptr<ssl::context> tlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  trust::useSystemTrust(ctx->native_handle());
  return ctx;
}

// The start of every message of a failed connection, naming the server as it may be shown.
std::string cantConnect(const Listener& l) {
  return "can't connect to " + redactPassword(l.c.server) + ": ";
}

// The most of a refusal's body that is read.
constexpr uint64_t refusalBodyLimit = 1u << 20;

template <class Stream>
Task<Status> dial(const Listener& l, Context& run, Shared<Stream>& s, const WsAddress& a) {
  const auto& ex = s.stream.get_executor();
  RouteOpener opener(ex);
  auto abandon = [&] {
    opener.cancel();
    s.tearDown();
  };
  Deadline deadline(ex, l.limits.dial, abandon);
  auto hook = run.onCancel(abandon);
  auto failed = [&](const ErrorCode& ec) -> Status {
    std::string why = deadline.expired()
                          ? "timed out after " + std::to_string(l.limits.dial.count()) + "ms"
                          : ec.message();
    return fail(cantConnect(l) + why);
  };

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!trust::expectHost(s.stream.next_layer().native_handle(), a.host)) {
      co_return fail(cantConnect(l) + "bad host name " + quote(a.host));
    }
  }
  // Through a proxy, the proxy opens the route, signing in to it as the REST calls do.
  const RouteTo to{a.host, a.port, a.via ? &*a.via : nullptr, l.limits.dial, nullptr};
  if (auto broke = co_await opener.open(s.stream.next_layer(), to)) {
    if (broke->step == RouteFailure::Step::proxy && !deadline.expired()) {
      co_return fail(cantConnect(l) + broke->proxyError);
    }
    co_return failed(broke->ec);
  }

  const std::string key = handshakeKey(s.keys);
  auto req = upgradeRequest(a.target, a.authority, key, l.c.token);
  auto [wec, written] = co_await http::async_write(s.stream, req, asTuple);
  if (wec) co_return failed(wec);

  // What follows the answer in the same read stays in s.in: the first frames.
  http::response_parser<http::string_body> parser;
  parser.body_limit(refusalBodyLimit);
  auto [hec, read] = co_await http::async_read(s.stream, s.in, parser, asTuple);
  if (hec) co_return failed(hec);
  const HandshakeResponse& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    co_return std::unexpected(refusal(l.c.server, l.endpoint, res));
  }
  if (!upgraded(res, key)) {
    co_return fail(cantConnect(l) + "the WebSocket handshake was answered without a valid upgrade");
  }
  co_return Status{};
}

void printConnected(LocalClient& client, const proto::Message& hello, const std::string& fwd) {
  const Listener& l = client.listener();
  client.output().now(green("\u25CF") + " connected  " + safe(hello.URL) + " " + dim("\u2192") +
                      " " + safe(l.origin() + fwd) + "\n");
  client.output().now(
      dim("  Forwarding requests to " + safe(hello.Endpoint) + ". Ctrl+C to stop.") + "\n");
}

// Drains the outbox onto the socket: the responses waiting at the time are framed straight
// into one write, which must finish within the write limit. A failed write ends the session.
template <class Stream>
Task<void> writer(std::shared_ptr<Shared<Stream>> s, std::chrono::milliseconds limit) {
  std::string text;
  for (;;) {
    Response msg = co_await s->outbox.take();
    if (!msg || s->ctx.cancelled()) co_return;
    // Two turns of the event loop first, so that the responses finishing in them join the
    // batch: the first runs what was ready, the second what the poll between them found.
    co_await asio::post(s->stream.get_executor(), asio::use_awaitable);
    co_await asio::post(s->stream.get_executor(), asio::use_awaitable);
    if (s->ctx.cancelled() || s->closeSent) co_return;
    Deadline deadline(s->stream.get_executor(), limit, [p = s.get()] { p->tearDown(); });
    for (int n = 1; msg; ++n) {
      text.clear();
      proto::encodeTo(text, *msg);
      s->stream.gather(
          [&](std::string& out) { appendFrame(out, Opcode::text, text, s->keys.next()); });
      // Only a response already waiting continues the batch.
      msg = n < maxBatch && s->stream.gathered() < maxBatchBytes ? s->outbox.takeNow() : nullptr;
    }
    auto [rec] = co_await s->stream.release(asTuple);
    if (rec || s->ctx.cancelled()) {
      s->ctx.cancel();
      co_return;
    }
  }
}

// Pings the service after a quiet spell and ends the session, as a lost connection, when
// nothing at all comes back in time.
template <class Stream>
Task<void> watchService(std::shared_ptr<Shared<Stream>> s) {
  asio::steady_timer timer(s->stream.get_executor());
  auto stop = s->ctx.onCancel([&timer] { timer.cancel(); });
  for (;;) {
    timer.expires_at(s->alive->nextCheck(Liveness::Steady::now()));
    co_await timer.async_wait(asTuple);
    if (s->ctx.cancelled()) co_return;
    // Silence while the reader holds back is ours, not the service's.
    if (s->readerPaused) {
      s->alive->heard(Liveness::Steady::now());
      continue;
    }
    switch (s->alive->check(Liveness::Steady::now(), Liveness::Wall::now())) {
      case Liveness::Action::none:
        break;
      case Liveness::Action::ping:
        // The wait for an answer runs whether or not the ping may leave.
        if (s->mayControl()) s->sendControl(Opcode::ping, {});
        break;
      case Liveness::Action::dead:
        s->ctx.cancel();
        co_return;
    }
  }
}

// One read from the service, into where the reader wants it; false once the connection has
// ended. Any bytes from the service show that it is there.
template <class Stream>
Task<bool> readSome(Shared<Stream>& s) {
  std::span<char> to = s.reader.space();
  auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(to.data(), to.size()), asTuple);
  s.reader.filled(n);
  if (n > 0 && s.alive) s.alive->heard(Liveness::Steady::now());
  co_return !ec;
}

// The next event once more is read, reading as much as it takes; nothing once the
// connection has ended.
template <class Stream>
Task<std::optional<FrameReader::Event>> readEvent(Shared<Stream>& s) {
  for (;;) {
    if (!co_await readSome(s)) co_return std::nullopt;
    if (auto e = s.reader.next(); e.kind != FrameReader::Kind::needMore) co_return e;
  }
}

// Nothing after a broken frame can be read as frames: what comes is dropped until the
// service ends the connection after its answer to the close, or closeWait does.
template <class Stream>
Task<void> drain(Shared<Stream>& s) {
  // No co_await in the loop's condition: g++ 12 compiles that into a trap.
  for (bool open = true; open;) {
    s.reader.discard();
    open = co_await readSome(s);
  }
}

// Too many webhooks wait: nothing more is read until deliveries catch up, and the service's
// pings are answered from then on.
template <class Stream>
Task<void> holdBack(Shared<Stream>& s) {
  s.readerPaused = true;
  co_await s.deliveries.untilReadable();
  s.readerPaused = false;
  s.alive->heard(Liveness::Steady::now());
}

// A whole message from the service: the hello says where webhooks go, a request becomes a
// delivery, and anything that is not a message ends the session. fwd is the forward path.
template <class Stream>
void onMessage(const Listener& l, Shared<Stream>& s, std::string& fwd) {
  if (s.closeSent) return;
  FrameReader& r = s.reader;
  const size_t bytes = r.payload().size();
  auto msg = r.inText() ? proto::decodeTaking(r.text()) : proto::decode(r.payload());
  if (!msg) {
    s.startClose(closeCode::badPayload, "failed to unmarshal JSON");
    return;
  }
  LocalClient& client = s.client;
  if (msg->Type == "hello") {
    if (l.path.empty()) fwd = normalizePath(msg->Forward);
    printConnected(client, *msg, fwd);
    if (client.watch().connected) client.watch().connected(*msg);
  } else if (msg->Type == "request") {
    if (client.watch().request) client.watch().request(*msg);
    if (s.deliveries.closed()) {
      abandonWaiting(client, *msg);
    } else {
      s.deliveries.add({std::make_unique<proto::Message>(std::move(*msg)), fwd, bytes});
    }
  }
}

// Reads the service's frames until the session ends: messages are taken, pings answered,
// and a fault starts the closing handshake. The service's close, when it sent one.
template <class Stream>
Task<CloseFrame> readLoop(const Listener& l, Shared<Stream>& s) {
  using Kind = FrameReader::Kind;
  const CloseFrame none{false, 0, {}};
  std::string fwd = l.path;
  for (;;) {
    if (!s.deliveries.readable()) co_await holdBack(s);
    // Events already read come out without suspending at all.
    FrameReader::Event e = s.reader.next();
    if (e.kind == Kind::needMore) {
      auto read = co_await readEvent(s);
      if (!read) co_return none;
      e = std::move(*read);
    }
    switch (e.kind) {
      case Kind::needMore:
        break;
      case Kind::message:
        onMessage(l, s, fwd);
        break;
      case Kind::ping:
        if (s.mayControl()) s.sendControl(Opcode::pong, s.reader.payload());
        break;
      case Kind::tooBig:
        s.startClose(closeCode::tooBig);
        break;
      case Kind::badText:
        s.startClose(closeCode::badPayload);
        break;
      case Kind::invalid:
        s.startClose(closeCode::protocolError);
        co_await drain(s);
        co_return none;
      case Kind::close:
        if (!s.closeSent) {
          // The answer to the service's close, which then ends the connection.
          s.startClose(e.close.valid ? e.close.code : closeCode::protocolError);
          co_await s.stream.release(asTuple);
        }
        co_return e.close;
    }
  }
}

// The connection is up: what followed the handshake's answer goes to the reader, and the
// writer and the liveness watcher start.
template <class Stream>
void begin(const Listener& l, const std::shared_ptr<Shared<Stream>>& s) {
  auto early = s->in.data();
  s->reader.feed({static_cast<const char*>(early.data()), early.size()});
  s->in = beast::flat_buffer();
  platform::keepAlive(
      static_cast<std::intptr_t>(beast::get_lowest_layer(s->stream).native_handle()),
      keepAliveIdleSeconds, keepAliveProbeEverySeconds);
  s->alive.emplace(l.limits.ping, l.limits.pongWait, Liveness::Steady::now(),
                   Liveness::Wall::now());
  spawn(s->stream.get_executor(), writer(s, l.limits.write));
  spawn(s->stream.get_executor(), watchService(s));
}

template <class Stream>
Task<Status> run(const Listener& l, Context& runCtx, std::shared_ptr<Shared<Stream>> s,
                 const WsAddress& a) {
  auto dialed = co_await dial(l, runCtx, *s, a);
  if (!dialed) {
    s->tearDown();
    co_return dialed;
  }
  auto ending = s->ctx.onCancel([p = s.get(), &runCtx] { p->end(runCtx.cancelled()); });
  begin(l, s);
  const CloseFrame peerClose = co_await readLoop(l, *s);
  Status result = sessionEnded(runCtx.cancelled(), peerClose);
  s->ctx.cancel();
  s->tearDown();
  co_return result;
}

}  // namespace

Task<Status> session(const Listener& l, LocalClient& client, Context& runCtx) {
  auto address = parseWebSocketURL(l.wsURL());
  if (!address) co_return fail(cantConnect(l) + address.error().msg);
  auto via = proxy::forURL(l.wsURL());
  if (!via) co_return fail(cantConnect(l) + via.error().msg);
  if (*via) {
    if (auto carried = tunnelCarriedBy(**via); !carried) {
      co_return fail(cantConnect(l) + "the tunnel cannot go through the proxy " + (*via)->shown() +
                     " (" + (*via)->source + "): " + carried.error().msg);
    }
  }
  WsAddress where{std::move(*address), std::move(*via)};
  if (where.tls) {
    auto tls = tlsContext();
    auto s = std::make_shared<Shared<TlsStream>>(client, runCtx, *tls);
    s->tls = tls;
    co_return co_await run(l, runCtx, s, where);
  }
  auto s = std::make_shared<Shared<PlainStream>>(client, runCtx);
  co_return co_await run(l, runCtx, s, where);
}

}  // namespace qz::tunnel
