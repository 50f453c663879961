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
#include "handshake.hpp"
#include "json.hpp"
#include "outbox.hpp"
#include "platform.hpp"
#include "proxy_route.hpp"
#include "route.hpp"
#include "safe.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "tunnel.hpp"
#include "ws_frame.hpp"

namespace qz::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;
using Response = Outbox::Response;

namespace {

// How long an orderly close may wait for the service's answer before the connection goes.
constexpr std::chrono::seconds closeWait{2};
// The system's keep-alive probes on the tunnel's connection, a second line behind the pings:
// the first after this long without anything received, then one every probeEvery.
constexpr int keepAliveIdleSeconds = 30;
constexpr int keepAliveProbeEverySeconds = 10;

// Where the tunnel is, taken from its ws://, wss://, http:// or https:// address.
struct WsAddress {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // the Host header: as written in the address
  std::string target;     // path and query
  // The proxy it is reached through, if any.
  std::optional<proxy::Proxy> via;
};

Result<WsAddress> parseWsURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("malformed address " + quote(redactPassword(url)));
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
    if (close == std::string_view::npos) {
      return fail("malformed host in " + quote(redactPassword(url)));
    }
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

using PlainStream = BatchedStream<tcp::socket>;
using TlsStream = BatchedStream<ssl::stream<tcp::socket>>;

template <class Stream>
struct Shared;
template <class Stream>
Task<void> deliver(std::shared_ptr<Shared<Stream>> s, Deliveries::Waiting w);

// The answer of a webhook that never reached the local server because the session ended:
// its line is printed like that of an exchange the end cut short.
void abandonWaiting(LocalClient& client, const proto::Message& req) {
  proto::Message resp;
  resp.Type = "response";
  resp.ID = req.ID;
  resp.ReplayID = req.ReplayID;
  resp.Error = abandonedText;
  log(client, req, resp);
}

// Everything of one session that its writer and delivery tasks share; they hold it, so it
// outlives the session's own coroutine when they do.
template <class Stream>
struct Shared : std::enable_shared_from_this<Shared<Stream>> {
  template <class... StreamArgs>
  Shared(LocalClient& local, Context& run, StreamArgs&&... args)
      : client(local),
        stream(local.executor(), std::forward<StreamArgs>(args)...),
        ctx(run),
        outbox(local.executor(), local.listener().limits.queue),
        deliveries(local.executor(), local.listener().limits.concurrency,
                   local.listener().limits.waiting, local.listener().limits.waitingBytes,
                   [this](Deliveries::Waiting w) {
                     spawn(stream.get_executor(), deliver(this->shared_from_this(), std::move(w)));
                   }) {}

  LocalClient& client;

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  Stream stream;
  beast::flat_buffer in;  // read from the service and not yet taken
  MaskKeys keys;
  Context ctx;  // the session context, a child of the run's
  Outbox outbox;
  Deliveries deliveries;
  bool readerPaused = false;  // the reader waits for the deliveries to catch up
  bool closeSent = false;     // nothing follows a close frame
  std::unique_ptr<Deadline> closeWaitEnd;
  std::optional<Liveness> alive;  // from the upgrade on

  // Ends every operation under way on the connection, then the connection. The explicit
  // cancel matters where closing alone may leave an operation waiting.
  void tearDown() {
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(stream);
    socket.cancel(ignored);
    socket.close(ignored);
  }

  // A frame of our own leaves now, after whatever is gathered or being written.
  void sendControl(Opcode op, std::string_view payload) {
    stream.gather([&](std::string& out) { appendFrame(out, op, payload, keys.next()); });
    stream.flush();
  }

  // The closing handshake: the close frame leaves, and the connection goes unless the
  // service answers within closeWait. Reading goes on meanwhile, for that answer.
  void startClose(uint16_t code, std::string_view reason = {}) {
    if (closeSent) return;
    closeSent = true;
    sendControl(Opcode::close, closePayload(code, reason));
    closeWaitEnd =
        std::make_unique<Deadline>(stream.get_executor(), closeWait, [this] { tearDown(); });
  }

  // The session context's end: free the outbox's waiters, then close the connection, with
  // an orderly close when the user interrupted.
  void end(bool interrupted) {
    outbox.close();
    for (auto& w : deliveries.close()) abandonWaiting(client, *w.req);
    if (interrupted) {
      startClose(closeCode::normal);
    } else {
      tearDown();
    }
  }
};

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

// The most responses, and about the most bytes, that leave in one write.
constexpr int maxBatch = 64;
constexpr size_t maxBatchBytes = 1u << 20;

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

// One webhook: deliver it, then hand the response to the writer unless the session has ended.
// Its place in flight is given up only then.
template <class Stream>
Task<void> deliver(std::shared_ptr<Shared<Stream>> s, Deliveries::Waiting w) {
  auto resp = co_await forward(s->client, s->ctx, w.forwardPath, *w.req);
  w.req.reset();  // nothing of the request is held while the response waits for room
  if (!s->ctx.cancelled()) co_await s->outbox.put(std::move(resp));
  s->deliveries.done();
}

void printConnected(LocalClient& client, const proto::Message& hello, const std::string& fwd) {
  const Listener& l = client.listener();
  client.output().now(green("\u25CF") + " connected  " + safe(hello.URL) + " " + dim("\u2192") +
                      " " + safe(l.origin() + fwd) + "\n");
  client.output().now(
      dim("  Forwarding requests to " + safe(hello.Endpoint) + ". Ctrl+C to stop.") + "\n");
}

// Bytes asked of the connection per read: one read brings in many small messages.
constexpr size_t readChunk = 64u << 10;
// A rest of a message of readChunk or more is read straight into the message's own storage,
// at most this much per read; a string kept from a message larger than this is freed.
constexpr size_t directRead = 1u << 20;

// The service's side of the connection, frame by frame: pings are answered and pongs
// dropped, fragments join into their message, and what comes out is a whole message, the
// service's close, a fault, or the end of the connection. Messages already read come out
// without a turn of the event loop. Once a close frame has been sent, messages are skipped.
template <class Stream>
class FrameReader {
 public:
  enum class Kind { message, close, tooBig, invalid, badText, failed };
  struct Event {
    Kind kind;
    ErrorCode error;   // failed
    CloseFrame close;  // close
  };
  static Event of(Kind k) { return Event{k, {}, {}}; }

  FrameReader(Shared<Stream>& s, size_t limit) : s_(s), limit_(limit) {}

  // The payload of the message just returned. It is valid until the next call; when it is
  // in text() (true when inText()), the caller may take that storage.
  std::string_view message() const { return inText_ ? std::string_view(text_) : view_; }
  bool inText() const { return inText_; }
  std::string& text() { return text_; }

  // Reads and drops everything until the connection ends.
  Task<void> drain() {
    for (;;) {
      s_.in.clear();
      auto failed = co_await readMore();
      if (failed) co_return;
    }
  }

  // The next event from what is already read, or nothing when more must be read first.
  std::optional<Event> step() {
    s_.in.consume(taken_);
    taken_ = 0;
    for (;;) {
      if (inPayload_) {
        if (remaining_ > 0) {
          if (s_.in.size() == 0) return std::nullopt;
          size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, s_.in.size()));
          if (!skipping_) text_.append(buffered().substr(0, n));
          s_.in.consume(n);
          remaining_ -= n;
        }
        if (remaining_ > 0) continue;
        inPayload_ = false;
        if (assembling_) continue;  // more fragments to come
        if (auto done = finish(true)) return done;
        continue;
      }
      FrameHeader h;
      auto head = readServerHeader(buffered(), h);
      if (head == HeaderRead::invalid) return of(Kind::invalid);
      if (head == HeaderRead::incomplete) return std::nullopt;
      if (isControl(h.op)) {
        if (s_.in.size() < h.size + h.length) return std::nullopt;
        std::string_view payload = buffered().substr(h.size, h.length);
        if (h.op == Opcode::close) {
          Event e{Kind::close, {}, readClosePayload(payload)};
          s_.in.consume(h.size + h.length);
          return e;
        }
        // A ping is answered unless the service has stopped reading: what waits to be
        // written stays bounded (a later pong answers for the pings left unanswered).
        if (h.op == Opcode::ping && !s_.closeSent && s_.stream.gathered() <= maxBatchBytes) {
          s_.sendControl(Opcode::pong, payload);
        }
        s_.in.consume(h.size + h.length);
        continue;
      }
      if ((h.op == Opcode::continuation) != assembling_) return of(Kind::invalid);
      if (h.op != Opcode::continuation) {
        op_ = h.op;
        size_ = 0;
        skipping_ = s_.closeSent;
        if (!skipping_) startText();
      }
      size_ += h.length;
      if (!skipping_ && size_ > limit_) {
        // The rest of the message is skipped while the close goes out.
        skipping_ = true;
        beginPayload(h);
        return of(Kind::tooBig);
      }
      // A whole message already read is used where it lies.
      if (h.fin && h.op != Opcode::continuation && !skipping_ &&
          s_.in.size() >= h.size + h.length) {
        view_ = buffered().substr(h.size, h.length);
        taken_ = h.size + h.length;
        return finish(false);
      }
      // The payload follows, from the buffer or straight from the connection (read()).
      beginPayload(h);
      if (!skipping_) text_.reserve(text_.size() + h.length);
    }
  }

  // The next event, reading as much as it takes.
  Task<Event> next() {
    for (;;) {
      if (auto e = step()) co_return *e;
      auto failed = co_await read();
      if (failed) co_return *failed;
    }
  }

 private:
  std::string_view buffered() const {
    auto b = s_.in.data();
    return {static_cast<const char*>(b.data()), b.size()};
  }

  // Any bytes from the service show that it is there.
  void heard(size_t n) {
    if (n > 0 && s_.alive) s_.alive->heard(Liveness::Steady::now());
  }

  // The frame's header is taken; its payload comes next.
  void beginPayload(const FrameHeader& h) {
    s_.in.consume(h.size);
    remaining_ = h.length;
    inPayload_ = true;
    assembling_ = !h.fin;
  }

  void startText() {
    text_.clear();
    if (text_.capacity() > directRead) text_ = std::string();  // after a large message
  }

  // The message just completed, or a fault when a text message is not UTF-8; nothing when
  // it is skipped.
  std::optional<Event> finish(bool inText) {
    if (skipping_) return std::nullopt;
    inText_ = inText;
    if (op_ == Opcode::text && !validUTF8(message())) return of(Kind::badText);
    return of(Kind::message);
  }

  // Reads more: a large rest of a payload straight into the message's storage, anything
  // else into the buffer.
  Task<std::optional<Event>> read() {
    if (remaining_ < readChunk || skipping_ || s_.in.size() > 0) co_return co_await readMore();
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, directRead));
    size_t at = text_.size();
    text_.resize(at + want);
    auto [ec, n] =
        co_await s_.stream.async_read_some(asio::buffer(text_.data() + at, want), asTuple);
    text_.resize(at + n);
    remaining_ -= n;
    heard(n);
    if (ec) co_return Event{Kind::failed, ec, {}};
    co_return std::nullopt;
  }

  Task<std::optional<Event>> readMore() {
    auto [ec, n] = co_await s_.stream.async_read_some(s_.in.prepare(readChunk), asTuple);
    s_.in.commit(n);
    heard(n);
    if (ec) co_return Event{Kind::failed, ec, {}};
    co_return std::nullopt;
  }

  Shared<Stream>& s_;
  size_t limit_;
  std::string text_;       // a message that did not arrive whole in one read
  std::string_view view_;  // a message where it lies in the read buffer
  bool inText_ = false;
  size_t taken_ = 0;  // buffered bytes of the message last returned
  Opcode op_ = Opcode::text;
  uint64_t size_ = 0;        // of the message so far
  bool inPayload_ = false;   // a frame's header is read and its payload not yet all taken
  uint64_t remaining_ = 0;   // of the current frame's payload, not yet taken
  bool assembling_ = false;  // a message has begun and not ended
  bool skipping_ = false;    // the current message is dropped
};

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
        // Nothing follows our close, and a service that stopped reading gets no more to
        // hold: the wait for an answer runs either way.
        if (!s->closeSent && s->stream.gathered() <= maxBatchBytes) {
          s->sendControl(Opcode::ping, {});
        }
        break;
      case Liveness::Action::dead:
        s->ctx.cancel();
        co_return;
    }
  }
}

template <class Stream>
Task<Status> run(const Listener& l, LocalClient& client, Context& runCtx,
                 std::shared_ptr<Shared<Stream>> s, const WsAddress& a) {
  auto dialed = co_await dial(l, runCtx, *s, a);
  if (!dialed) {
    s->tearDown();
    co_return dialed;
  }
  auto ending = s->ctx.onCancel([p = s.get(), &runCtx] { p->end(runCtx.cancelled()); });
  platform::keepAlive(
      static_cast<std::intptr_t>(beast::get_lowest_layer(s->stream).native_handle()),
      keepAliveIdleSeconds, keepAliveProbeEverySeconds);
  s->alive.emplace(l.limits.ping, l.limits.pongWait, Liveness::Steady::now(),
                   Liveness::Wall::now());
  spawn(s->stream.get_executor(), writer(s, l.limits.write));
  spawn(s->stream.get_executor(), watchService(s));

  using Kind = typename FrameReader<Stream>::Kind;
  FrameReader<Stream> reader(*s, l.limits.readLimit);
  std::string fwd = l.path;
  CloseFrame peerClose{false, 0, {}};
  for (bool reading = true; reading;) {
    // Too many webhooks wait: nothing more is read until deliveries catch up, and the
    // service's pings are answered from then on.
    if (!s->deliveries.readable()) {
      s->readerPaused = true;
      co_await s->deliveries.untilReadable();
      s->readerPaused = false;
      s->alive->heard(Liveness::Steady::now());
    }
    // Messages already read come out without suspending at all.
    std::optional<typename FrameReader<Stream>::Event> next = reader.step();
    if (!next) next = co_await reader.next();
    auto& e = *next;
    switch (e.kind) {
      case Kind::message: {
        if (s->closeSent) break;
        const size_t bytes = reader.message().size();
        auto msg =
            reader.inText() ? proto::decodeTaking(reader.text()) : proto::decode(reader.message());
        if (!msg) {
          s->startClose(closeCode::badPayload, "failed to unmarshal JSON");
        } else if (msg->Type == "hello") {
          if (l.path.empty()) fwd = normalizePath(msg->Forward);
          printConnected(client, *msg, fwd);
          if (client.watch().connected) client.watch().connected(*msg);
        } else if (msg->Type == "request") {
          if (client.watch().request) client.watch().request(*msg);
          if (s->deliveries.closed()) {
            abandonWaiting(client, *msg);
          } else {
            s->deliveries.add({std::make_unique<proto::Message>(std::move(*msg)), fwd, bytes});
          }
        }
        break;
      }
      case Kind::tooBig:
        s->startClose(closeCode::tooBig);
        break;
      case Kind::invalid:
        // Nothing after a broken frame can be read as frames: what comes is dropped until
        // the service ends the connection after its answer to the close, or closeWait does.
        s->startClose(closeCode::protocolError);
        co_await reader.drain();
        reading = false;
        break;
      case Kind::badText:
        s->startClose(closeCode::badPayload);
        break;
      case Kind::close:
        peerClose = e.close;
        if (!s->closeSent) {
          // The answer to the service's close, which then ends the connection.
          s->startClose(e.close.valid ? e.close.code : closeCode::protocolError);
          co_await s->stream.release(asTuple);
        }
        reading = false;
        break;
      case Kind::failed:
        reading = false;
        break;
    }
  }

  Status result;
  if (runCtx.cancelled()) {
    result = {};
  } else if (peerClose.valid && peerClose.code == closeCode::policy) {
    result = authError("disconnected by the server: " + safe(peerClose.reason) + " Run: qz login");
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
  if (!address) co_return fail(cantConnect(l) + address.error().msg);
  auto via = proxy::forURL(l.wsURL());
  if (!via) co_return fail(cantConnect(l) + via.error().msg);
  if (*via) {
    if (auto carried = tunnelCarriedBy(**via); !carried) {
      co_return fail(cantConnect(l) + "the tunnel cannot go through the proxy " + (*via)->shown() +
                     " (" + (*via)->source + "): " + carried.error().msg);
    }
  }
  address->via = std::move(*via);
  if (address->tls) {
    auto tls = tlsContext();
    auto s = std::make_shared<Shared<TlsStream>>(client, runCtx, *tls);
    s->tls = tls;
    co_return co_await run(l, client, runCtx, s, *address);
  }
  auto s = std::make_shared<Shared<PlainStream>>(client, runCtx);
  co_return co_await run(l, client, runCtx, s, *address);
}

}  // namespace qz::tunnel
