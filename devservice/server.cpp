// The service's event loop: start and stop, the accept loop, one HTTP connection, routing,
// authentication, and the library API.

#include <csignal>
#include <exception>

#include "impl.hpp"
#include "state_file.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

namespace {

// Runs the service on one background thread: start loads the state, binds the port and spawns
// acceptLoop, which gives each connection its own serveConnection coroutine. That reads a request,
// has route pick a handler and writes the answer, then reads the next while the connection is kept
// alive. A tunnel upgrade leaves this path and goes to connect, which gets the stream itself.
// Library calls arrive on the caller's thread, so the store's lock guards what both sides touch,
// and work on a live tunnel is posted to the loop. Methods ending in Locked expect that lock to be
// held already.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Set afresh for each answer, so a client that stops reading cannot hold up the write for longer
// than this.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Coroutines never let an exception reach the event loop.
void ignoreResult(std::exception_ptr) {}

bool isVerb(const Request& req, http::verb v) {
  return req.method() == v;
}

// "/api/requests/42" -> 42 and "" ; "/api/requests/42/replay" -> 42 and "/replay".
std::optional<std::pair<int64_t, std::string>> requestPath(std::string_view rest) {
  const auto slash = rest.find('/');
  const std::string_view digits = rest.substr(0, slash);
  // The largest int64_t has 19 digits, so 18 always fit and the sum below cannot overflow. An
  // empty part, as in "/api/requests/", is refused here too.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  // Ids start above zero, so "0" and "000" count as no id, and route answers 404 without asking
  // the store.
  if (id <= 0) return std::nullopt;
  return std::make_pair(id, std::string(slash == std::string_view::npos ? "" : rest.substr(slash)));
}

Response methodNotAllowed() {
  return errorResponse(405, "method not allowed");
}

qz::Result<std::pair<std::string, unsigned short>> splitHostPort(const std::string& listen) {
  // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080", and the brackets then come off for make_address.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return qz::fail("listen address " + qz::quote(listen) + " needs a port");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = listen.substr(colon + 1);
  // The checks run from left to right: with at most five characters, all digits, std::stoi sees
  // 99999 at the most and cannot throw. "65535" passes and "65536" is refused.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return qz::fail("bad port in listen address " + qz::quote(listen));
  }
  // An empty host means loopback, not all interfaces: ":8080" listens on 127.0.0.1.
  return std::make_pair(host.empty() ? std::string("127.0.0.1") : host,
                        static_cast<unsigned short>(std::stoi(port)));
}

}  // namespace

std::optional<FaultKind> faultKindFromName(std::string_view name) {
  static const std::pair<std::string_view, FaultKind> kNames[] = {
      {"close", FaultKind::close},     {"drop", FaultKind::drop},
      {"garbage", FaultKind::garbage}, {"oversize", FaultKind::oversize},
      {"stall", FaultKind::stall},     {"resume", FaultKind::resume}};
  for (const auto& [n, k] : kNames) {
    // The match is exact, so "Drop" or "close " yields nothing.
    if (n == name) return k;
  }
  return std::nullopt;
}

// ---- start and stop ----

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  stop();
}

// Does whatever can fail before the thread starts, so an error return has no running loop to undo.
// The order matters: openState makes sure the first account exists before tokens are added to it.
qz::Result<std::unique_ptr<Service>> Service::start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  const Options& o = impl->opts;
  {
    auto lk = impl->store.lock();
    if (auto st = impl->openState(); !st) return qz::fail(st.error());
    for (const auto& t : o.tokens) {
      if (t.empty()) return qz::fail("a test token must not be empty");
      if (auto st = impl->store.addToken(t, o.email); !st) return qz::fail(st.error());
    }
  }
  auto hp = splitHostPort(o.listen);
  if (!hp) return qz::fail(hp.error());
  boost::system::error_code ec;
  // Parses a literal address and does no name lookup, so a host such as "localhost" ends in the
  // error below.
  const auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return qz::fail("listen address " + qz::quote(hp->first) + ": " + ec.message());
  const tcp::endpoint where(addr, hp->second);
  auto& acc = impl->acceptor;
  acc.open(where.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported. The option lets a restarted service bind a port that old connections have left
  // in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(where, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return qz::fail("listen on " + o.listen + ": " + ec.message());
  const auto bound = acc.local_endpoint(ec);
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  impl->base = "http://" + host + ":" + std::to_string(bound.port());

  // The loop keeps this plain pointer while ownership moves into the Service. The Impl itself
  // stays where it is, and stop joins the thread before the Impl is destroyed.
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->acceptLoop(), ignoreResult);
  raw->thread = std::thread([raw] {
    for (;;) {
      try {
        // run() returns normally once the context is stopped. When a handler throws, run() passes
        // the exception on, and it may be called again without a restart, which is what the loop
        // does.
        raw->io.run();
        return;
      } catch (...) {
        // A handler threw: drop it and keep serving.
      }
    }
  });
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::baseURL() const {
  return impl_->base;
}

void Service::stop() {
  // The exchange lets just one call do the work, so an explicit stop followed by the destructor is
  // harmless.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    auto lk = impl->store.lock();
    for (auto& [name, t] : impl->tunnels) t->fault(Fault{FaultKind::drop, 0, "", 0});
  });
  impl->io.stop();
  // After the join no handler runs any more, so the tunnels can be cleared below. For the same
  // reason stop must not be called from the loop's own thread, which cannot join itself.
  if (impl->thread.joinable()) impl->thread.join();
  auto lk = impl->store.lock();
  impl->tunnels.clear();
}

void Service::waitForSignal() {
  // Uses a context of its own, so waiting for the signal does not depend on the service's loop.
  // Its single wait is its only work, and run() returns when that completes.
  asio::io_context sio;
  asio::signal_set signals(sio, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  sio.run();
}

// ---- HTTP ----

Task<void> Service::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      // Closing the acceptor is what ends this loop. Another error, such as a client that gave up
      // before it was accepted, costs that one connection and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Spawned rather than awaited, so a slow or long-lived connection does not hold up the next
    // accept.
    asio::co_spawn(io, serveConnection(std::move(sock)), ignoreResult);
  }
}

namespace {

// Writes one answer. An answer to HEAD is the head alone, never a body: its Content-Length
// is that of the body left out, or, for an answer passed through from the local server
// (which has no body), the length that server gave.
Task<boost::system::error_code> writeAnswer(beast::tcp_stream& stream, Response& res,
                                            bool headOnly) {
  res.set(http::field::date, httpDate());
  // prepare_payload sets Content-Length from the body. For a HEAD answer with an empty body it
  // would overwrite the length the local server gave with 0, so it is skipped there.
  if (!headOnly || !res.body().empty()) res.prepare_payload();
  if (!headOnly) {
    auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
    co_return ec;
  }
  // Moves the status line and fields into a message type that has no body, so Content-Length is
  // sent as set and nothing follows it.
  http::response<http::empty_body> head{std::move(res.base())};
  auto [ec, n] = co_await http::async_write(stream, head, kUseTuple);
  co_return ec;
}

}  // namespace

Task<void> Service::Impl::serveConnection(tcp::socket sock) {
  boost::system::error_code ec;
  // The peer may be gone already. The error is then taken as an empty address, and the read below
  // finds the broken connection.
  const auto peer = sock.remote_endpoint(ec);
  const std::string remoteIP = ec ? "" : peer.address().to_string();
  beast::tcp_stream stream(std::move(sock));
  // Lives outside the loop because a read may take in bytes of the next request. They stay here
  // for the next round; a new buffer each time would lose them.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles one message, so each round needs a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    // One deadline covers both the wait for a request and the reading of it, body included.
    stream.expires_after(kIdleTimeout);
    auto [rec, n] = co_await http::async_read(stream, buf, parser, kUseTuple);
    Response res;
    bool keepAlive = false;
    bool headOnly = false;
    // Must come before the next branch: body_limit belongs to the same error category and would
    // otherwise be answered with 400. keepAlive stays false in both branches, since the unread
    // rest of the input cannot be taken for a new request.
    if (rec == http::error::body_limit) {
      res = errorResponse(413, "request body too large");
    } else if (rec && rec.category() == http::make_error_code(http::error::bad_target).category() &&
               rec != http::error::end_of_stream && rec != http::error::partial_message) {
      res = errorResponse(400, "malformed HTTP request");
    } else if (rec) {
      // The client closed, the deadline passed or the socket failed, so there is nobody to answer.
      break;
    } else {
      Request req = parser.release();
      // Lifts the read deadline before the stream may go to connect. A tunnel lasts far longer
      // than the time allowed for one request.
      stream.expires_never();
      keepAlive = req.keep_alive();
      headOnly = req.method() == http::verb::head;
      // Checked ahead of route, which sees the request but not the stream that a WebSocket needs.
      // The same path without an upgrade does reach route and gets 426.
      if (websocket::is_upgrade(req) && splitTarget(req.target()).path == "/api/cli/connect") {
        co_await applyDelay("/api/cli/connect");
        auto refused = co_await connect(stream, req);
        if (!refused) co_return;  // the tunnel took the connection and has ended
        res = std::move(*refused);
        keepAlive = false;
      } else {
        res = co_await route(req, remoteIP);
      }
      res.version(req.version());
    }
    res.keep_alive(keepAlive);
    stream.expires_after(kWriteTimeout);
    auto wec = co_await writeAnswer(stream, res, headOnly);
    if (wec || !keepAlive) break;
  }
  // Sends the end of the stream after the last answer. The socket is closed when the coroutine's
  // frame goes away.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Copies the delay under the lock and waits after releasing it; holding the lock while suspended
// would block the loop and the library calls. With the prefix "/api/cli/", "/api/cli/whoami" waits
// and "/api/requests" does not. An empty prefix matches any path.
Task<void> Service::Impl::applyDelay(const std::string& path) {
  std::chrono::milliseconds d{0};
  {
    auto lk = store.lock();
    if (delay.count() > 0 && qz::startsWith(path, delayPrefix)) d = delay;
  }
  if (d.count() <= 0) co_return;
  asio::steady_timer t(io, d);
  co_await t.async_wait(kUseTuple);
}

Task<Response> Service::Impl::route(Request& req, const std::string& remoteIP) {
  const Target t = splitTarget(req.target());
  const std::string& p = t.path;
  // Comes before the delay and the refusal below, so neither can hold up the control API. When it
  // is off, its paths look like unknown ones.
  if (p == "/_control" || qz::startsWith(p, "/_control/")) {
    if (!opts.control) co_return errorResponse(404, "not found");
    co_return co_await controlAsync(req, p);
  }
  co_await applyDelay(p);
  // Needs no token, as callers of a hook have none. substr(3) drops "/h/", so "/h/default/x" is
  // passed on as "default/x".
  if (qz::startsWith(p, "/h/")) co_return co_await capture(req, remoteIP, p.substr(3), t.query);
  if (qz::startsWith(p, "/dl/")) {
    co_return isVerb(req, http::verb::get) ? download(p.substr(4)) : methodNotAllowed();
  }
  // The installers that qz's messages name live in the download folder too.
  if (p == "/install.sh" || p == "/install.ps1") {
    co_return isVerb(req, http::verb::get) ? download(p.substr(1)) : methodNotAllowed();
  }
  if (p == "/device") co_return devicePage(req, t.query);
  if (p == "/")
    co_return textResponse(200, "devservice: a local stand-in for the service\n",
                           "text/plain; charset=utf-8");

  if (p == "/api/cli/device") {
    co_return isVerb(req, http::verb::post) ? deviceStart(req) : methodNotAllowed();
  }
  if (p == "/api/cli/device/poll") {
    co_return isVerb(req, http::verb::post) ? devicePoll(req) : methodNotAllowed();
  }
  if (p == "/api/cli/connect") co_return errorResponse(426, "expected a WebSocket upgrade");
  // Settled before authentication, so an unknown path answers 404 even without a token, where a
  // known one would answer 401.
  const bool known = p == "/api/cli/whoami" || p == "/api/cli/token" || p == "/api/endpoints" ||
                     p == "/api/requests" || qz::startsWith(p, "/api/requests/");
  if (!known) co_return errorResponse(404, "not found");

  {
    auto lk = store.lock();
    // Refuses ahead of the token check, so a valid token does not help. The sign-in, capture and
    // download paths have returned by now and are not affected.
    if (refuseStatus > 0 && qz::startsWith(p, refusePrefix)) {
      co_return errorResponse(static_cast<unsigned>(refuseStatus), refuseReason);
    }
  }
  auto caller = authenticate(req);
  if (!caller) co_return std::move(caller.error());
  if (p == "/api/cli/whoami")
    co_return isVerb(req, http::verb::get) ? whoami(*caller) : methodNotAllowed();
  if (p == "/api/cli/token") {
    co_return isVerb(req, http::verb::delete_) ? revokeOwnToken(req) : methodNotAllowed();
  }
  if (p == "/api/endpoints") {
    co_return isVerb(req, http::verb::get) ? listEndpoints(*caller) : methodNotAllowed();
  }
  if (p == "/api/requests") {
    co_return isVerb(req, http::verb::get) ? listRequests(*caller, t.query) : methodNotAllowed();
  }
  // The view points into t.path, which lives in this coroutine's frame. The suffix comes back as a
  // string of its own.
  const auto idPath =
      requestPath(std::string_view(p).substr(std::string_view("/api/requests/").size()));
  if (!idPath) co_return errorResponse(404, "not found");
  if (idPath->second.empty()) {
    co_return isVerb(req, http::verb::get) ? requestDetail(*caller, idPath->first, t.query)
                                           : methodNotAllowed();
  }
  if (idPath->second == "/replay") {
    if (!isVerb(req, http::verb::post)) co_return methodNotAllowed();
    co_return co_await replay(req, *caller, idPath->first);
  }
  co_return errorResponse(404, "not found");
}

// Builds the Caller while the lock is held, so the handlers that run after its release need no
// pointer into the store. An account on the waitlist gets 401 as well, but with a mark that tells
// the client why.
std::expected<Caller, Response> Service::Impl::authenticate(const Request& req) {
  auto lk = store.lock();
  const Account* a = store.accountForToken(bearerToken(req));
  if (!a) return std::unexpected(errorResponse(401, "not signed in, or the token was revoked"));
  if (!a->invited) {
    return std::unexpected(errorResponse(
        401, "Your account is on the waitlist. We'll e-mail you when it is ready.", true));
  }
  return Caller{a->email, a->plan};
}

// Expects the store's lock to be held, as start does. Saved state is loaded first, because the
// checks that follow decide by what it already holds.
qz::Status Service::Impl::openState() {
  if (!opts.stateDir.empty()) {
    auto file = StateFile::open(opts.stateDir);
    if (!file) return qz::fail(file.error());
    if (auto st = store.keepIn(std::move(*file)); !st) return st;
  }
  // The first account and endpoint come from the flags the first time; a saved state keeps
  // its own plan and forward path.
  if (!store.account(opts.email)) {
    if (auto st = store.addAccount(opts.email, opts.plan, true); !st) return st;
  }
  Endpoint* e = store.endpoint(opts.endpoint);
  if (!e) {
    return store.addEndpoint(
        Endpoint{opts.endpoint, opts.email, opts.forwardPath, false, opts.secret, 0, false});
  }
  // An endpoint keeps its saved owner. Starting with another e-mail fails here instead of handing
  // the endpoint over.
  if (e->account != opts.email) {
    return qz::fail("endpoint " + qz::quote(opts.endpoint) + " belongs to " +
                    qz::quote(e->account) + " in the saved state, not to " + qz::quote(opts.email));
  }
  e->secret = opts.secret;  // secrets are never written to disk
  return {};
}

std::string Service::Impl::firstAccount() const {
  return opts.email;
}

// ---- library API ----

qz::Status Service::addAccount(const std::string& email, const std::string& plan, bool invited) {
  // Library calls run on the caller's thread, so they take the lock that the loop's handlers use
  // as well.
  auto lk = impl_->store.lock();
  return impl_->store.addAccount(email, plan, invited);
}

qz::Status Service::setPlan(const std::string& email, const std::string& plan) {
  auto lk = impl_->store.lock();
  return impl_->store.setPlan(email, plan);
}

qz::Status Service::addEndpoint(const std::string& name, const std::string& owner,
                                const std::string& forwardPath, const std::string& secret) {
  auto lk = impl_->store.lock();
  return impl_->store.addEndpoint(Endpoint{name, owner.empty() ? impl_->firstAccount() : owner,
                                           forwardPath, false, secret, 0, false});
}

qz::Status Service::pauseEndpoint(const std::string& name, bool paused) {
  auto lk = impl_->store.lock();
  return impl_->store.setPaused(name, paused);
}

qz::Result<std::string> Service::issueToken(const std::string& email) {
  auto lk = impl_->store.lock();
  const std::string who = email.empty() ? impl_->firstAccount() : email;
  // Reports an unknown account by name before a token is made. Whether the account is invited is
  // not looked at here; authenticate does that on use.
  if (!impl_->store.account(who)) return qz::fail("no account " + qz::quote(who));
  return impl_->store.issueToken(who);
}

qz::Status Service::revokeToken(const std::string& token) {
  auto lk = impl_->store.lock();
  return impl_->revokeLocked(token);
}

qz::Status Service::decideDevice(const std::string& userCode, const std::string& decision,
                                 const std::string& email) {
  auto lk = impl_->store.lock();
  return impl_->decideLocked(userCode, decision, email);
}

qz::Status Service::injectFault(const std::string& endpoint, const Fault& f) {
  auto lk = impl_->store.lock();
  return impl_->faultLocked(endpoint, f);
}

void Service::setDelay(std::chrono::milliseconds d, const std::string& prefix) {
  auto lk = impl_->store.lock();
  impl_->delay = d;
  impl_->delayPrefix = prefix;
}

bool Service::waitListening(const std::string& endpoint, bool listening,
                            std::chrono::milliseconds timeout) {
  auto lk = impl_->store.lock();
  return impl_->store.waitFor(lk, timeout, [&] {
    const Endpoint* e = impl_->store.endpoint(endpoint);
    // An unknown endpoint meets neither condition, so waiting for it to stop listening runs into
    // the time-out too.
    return e && e->listening == listening;
  });
}

int Service::connects(const std::string& endpoint) const {
  auto lk = impl_->store.lock();
  const Endpoint* e = impl_->store.endpoint(endpoint);
  // An unknown endpoint counts 0, the same as one that never had a tunnel.
  return e ? e->connects : 0;
}

size_t Service::requestCount() const {
  auto lk = impl_->store.lock();
  return impl_->store.requestCount();
}

qz::Status Service::Impl::revokeLocked(const std::string& token) {
  auto revoked = store.revokeToken(token);
  if (!revoked) return qz::fail(revoked.error());
  if (!*revoked) return qz::fail("no such token");
  const std::string digest = sha256Hex(token);
  for (auto& [name, t] : tunnels) {
    // Tunnels are matched by the token's digest. The loop goes on after a match, as one token may
    // serve several endpoints.
    if (t->tokenDigest() == digest) {
      // Posted so that the close runs on the loop's thread and not under the caller's lock. The
      // handler holds its own copy of the pointer, whatever becomes of the map entry.
      asio::post(io, [t = t] { t->closeForPolicy("the token was revoked."); });
    }
  }
  return {};
}

qz::Status Service::Impl::faultLocked(const std::string& endpoint, const Fault& f) {
  // The code matters for a close alone, so other kinds pass with any value in it.
  if (f.kind == FaultKind::close && !sendableCloseCode(f.code)) {
    return qz::fail("close code " + std::to_string(f.code) + " cannot be sent in a close frame");
  }
  auto it = tunnels.find(endpoint);
  if (it == tunnels.end())
    return qz::fail("no CLI is connected to endpoint " + qz::quote(endpoint));
  // Success means that the fault is queued, not that it has taken effect yet.
  asio::post(io, [t = it->second, f] { t->fault(f); });
  return {};
}

qz::Status Service::Impl::decideLocked(const std::string& userCode, const std::string& decision,
                                       const std::string& email) {
  DeviceCode* d = store.deviceByUserCode(userCode);
  if (!d) return qz::fail("no sign-in code " + qz::quote(userCode));
  // A decision is final: a code that has left pending cannot be approved, denied or expired again.
  if (d->state != DeviceState::pending)
    return qz::fail("the code " + qz::quote(userCode) + " was already used");
  if (decision == "approve") {
    const std::string who = email.empty() ? firstAccount() : email;
    // Checked before the code is touched, so an approval for an unknown account leaves it pending
    // and it can be tried again.
    if (!store.account(who)) return qz::fail("no account " + qz::quote(who));
    d->state = DeviceState::approved;
    d->account = who;
  } else if (decision == "deny") {
    d->state = DeviceState::denied;
  } else if (decision == "expire") {
    d->state = DeviceState::expired;
  } else {
    return qz::fail("decision must be approve, deny or expire");
  }
  return {};
}

}  // namespace devservice
