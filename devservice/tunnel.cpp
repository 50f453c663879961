// The tunnel: the WebSocket handshake of /api/cli/connect and one connected CLI, with a
// reader that matches responses to waiting deliveries and a writer that sends everything in
// order, faults included.

#include "impl.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

namespace {

// Largest message accepted from the CLI; a bigger one makes the read fail, which ends the tunnel.
constexpr size_t kReadLimit = 64 * 1024 * 1024;
constexpr size_t kDefaultOversize = kReadLimit + 1;

// Completion handler for the spawned writer: drops an exception that ends it.
void ignoreResult(std::exception_ptr) {}

// A close frame's reason holds at most 123 bytes.
websocket::close_reason closeReason(int code, std::string_view reason) {
  websocket::close_reason r;
  r.code = static_cast<std::uint16_t>(code);
  reason = reason.substr(0, r.reason.max_size());
  r.reason.assign(reason.data(), reason.size());
  return r;
}

}  // namespace

// Codes such as 1005, 1006 and 1015 are reserved for reporting locally and must not appear in a
// close frame; 3000 to 4999 belong to libraries and applications. So 1006 gives false and 4000
// true.
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Returns a response when the connection is refused. Otherwise the tunnel takes over the stream,
// and nullopt, returned once the tunnel has ended, means there is nothing left to answer.
Task<std::optional<Response>> Service::Impl::connect(beast::tcp_stream& stream, Request& req) {
  auto caller = authenticate(req);
  if (!caller) co_return std::move(caller.error());
  const std::string name = queryParam(splitTarget(req.target()).query, "endpoint").value_or("");
  std::shared_ptr<Tunnel> tunnel;
  {
    // One lock covers both the check for an existing tunnel and the registration, so two CLIs
    // can't both take the endpoint. The block ends before the co_await below, as the mutex must
    // not be held across a suspension.
    auto lk = store.lock();
    const Endpoint* e = nullptr;
    if (name.empty()) {
      auto mine = store.endpointsOf(caller->email);
      if (!mine.empty()) e = mine.front();
    } else {
      e = store.endpoint(name);
    }
    // Another account's endpoint gets the same answer as one that doesn't exist, so a caller can't
    // learn which names are taken.
    if (!e || e->account != caller->email) {
      co_return errorResponse(404, "no endpoint named " + qz::quote(name));
    }
    if (e->paused) {
      co_return errorResponse(403,
                              "endpoint is paused: the account is over its plan's endpoint limit");
    }
    if (tunnels.count(e->name)) {
      co_return errorResponse(409, "another qz listen is already connected to " + e->name);
    }
    // The websocket stream brings its own timeouts, set in run(); the TCP stream's timer has to be
    // off or the two would conflict.
    stream.expires_never();
    tunnel =
        std::make_shared<Tunnel>(*this, websocket::stream<beast::tcp_stream>(std::move(stream)),
                                 e->name, sha256Hex(bearerToken(req)));
    tunnels[e->name] = tunnel;  // holds the endpoint's one place while the handshake runs
  }
  co_await tunnel->run(std::move(req));
  co_return std::nullopt;
}

// Both timers take their executor from ws_, so ws_ must be declared before them in the class.
Tunnel::Tunnel(Service::Impl& svc, websocket::stream<beast::tcp_stream> ws, std::string endpoint,
               std::string tokenDigest)
    : svc_(svc),
      ws_(std::move(ws)),
      endpoint_(std::move(endpoint)),
      tokenDigest_(std::move(tokenDigest)),
      writeWake_(ws_.get_executor()),
      stallWake_(ws_.get_executor()) {}

Task<void> Tunnel::run(Request upgrade) {
  // finish() removes the tunnel from the map; this reference keeps the object alive until the
  // coroutine is done.
  auto self = shared_from_this();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kReadLimit);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::date, httpDate()); }));
  auto [ec] = co_await ws_.async_accept(upgrade, kUseTuple);
  // A failed handshake still has to give up the endpoint's place, which finish() does.
  if (ec) {
    finish();
    co_return;
  }
  std::string url;
  std::string forward;
  {
    auto lk = svc_.store.lock();
    if (Endpoint* e = svc_.store.endpoint(endpoint_)) {
      e->listening = true;
      ++e->connects;
      forward = e->forwardPath;
    }
    svc_.store.notify();
  }
  proto::Message hello;
  hello.Type = "hello";
  hello.Endpoint = endpoint_;
  hello.URL = svc_.base + "/h/" + endpoint_;
  hello.Forward = forward;
  // The tunnel is already registered during the handshake, so messages may be queued by now.
  // Putting hello at the front keeps it the first thing the CLI reads.
  queue_.push_front(Outgoing{Outgoing::text, proto::encode(hello), {}});
  asio::co_spawn(ws_.get_executor(), writer(), ignoreResult);
  co_await reader();
  finish();
}

Task<void> Tunnel::reader() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  while (!closed_) {
    // A stall takes effect between reads: one already in progress still completes and its message
    // is handled. The timer never expires by itself; resume or finish() cancels it, and the loop
    // then checks the flags again.
    if (stalled_) {
      stallWake_.expires_at(asio::steady_timer::time_point::max());
      co_await stallWake_.async_wait(kUseTuple);
      continue;
    }
    buf.clear();
    auto [ec, n] = co_await ws_.async_read(buf, kUseTuple);
    // Only this error means that a close frame was received, so only then does ws_.reason() hold
    // the client's code.
    if (ec == websocket::error::closed) clientCloseCode_ = ws_.reason().code;
    if (ec) co_return;
    auto m = proto::decode(beast::buffers_to_string(buf.data()));
    if (!m) {
      // The close goes through the queue, behind messages already waiting, and the reader carries
      // on until the closing handshake or an error ends its read.
      push(Outgoing{Outgoing::close, "",
                    closeReason(websocket::close_code::bad_payload, "failed to unmarshal JSON")});
      continue;
    }
    if (m->Type != "response") continue;
    // The key needs both ids because a request and its replays can be in flight together.
    auto it = pending_.find({m->ID, m->ReplayID});
    if (it == pending_.end()) {  // late or unknown: nobody waits for it any more
      auto lk = svc_.store.lock();
      if (Endpoint* e = svc_.store.endpoint(endpoint_)) ++e->strayResponses;
      continue;
    }
    // deliver() looks at the response when its timer wakes, so it is stored before the cancel.
    // With the entry erased, a second answer counts as stray.
    it->second->response = std::move(*m);
    it->second->wake.cancel();
    pending_.erase(it);
  }
}

// The only place that writes messages, since a websocket stream permits one outstanding write at a
// time.
Task<void> Tunnel::writer() {
  auto self = shared_from_this();
  while (!closed_) {
    if (queue_.empty()) {
      writeWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writeWake_.async_wait(kUseTuple);
      continue;
    }
    // The message is moved into this coroutine because its payload must outlive the asynchronous
    // write.
    Outgoing o = std::move(queue_.front());
    queue_.pop_front();
    boost::system::error_code ec;
    switch (o.kind) {
      case Outgoing::text: {
        ws_.text(true);
        auto [wec, n] = co_await ws_.async_write(asio::buffer(o.payload), kUseTuple);
        ec = wec;
        break;
      }
      case Outgoing::close: {
        auto [cec] = co_await ws_.async_close(o.reason, kUseTuple);
        ec = cec;
        break;
      }
      case Outgoing::drop:
        beast::get_lowest_layer(ws_).socket().close(ec);
        break;
    }
    if (ec) {
      // Closing the socket makes a read in progress fail, which lets run() go on to finish().
      beast::get_lowest_layer(ws_).socket().close(ec);
      co_return;
    }
  }
}

void Tunnel::push(Outgoing o) {
  if (closed_) return;
  queue_.push_back(std::move(o));
  // Wakes the writer if it is waiting. If it is busy, the cancel does nothing, and it finds the
  // message when it next checks the queue.
  writeWake_.cancel();
}

// One timer serves as deadline and signal: it wakes on time-out, when the reader has stored a
// response, or when finish() cancels it. The entry is registered before the message is queued, so
// an answer always finds it. The timeout includes time spent in the queue.
Task<Delivery> Tunnel::deliver(proto::Message m, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (closed_) co_return Delivery{std::nullopt, "the CLI disconnected", false};
  const auto key = std::make_pair(m.ID, m.ReplayID);
  auto p = std::make_shared<Pending>(ws_.get_executor());
  pending_[key] = p;
  push(Outgoing{Outgoing::text, proto::encode(m), {}});
  p->wake.expires_after(timeout);
  co_await p->wake.async_wait(kUseTuple);
  // Removes only its own entry; a later delivery with the same key may have replaced it.
  if (auto it = pending_.find(key); it != pending_.end() && it->second == p) pending_.erase(it);
  if (p->response) co_return Delivery{std::move(p->response), "", false};
  if (closed_) co_return Delivery{std::nullopt, "the CLI disconnected before it answered", false};
  co_return Delivery{std::nullopt, "timed out waiting for the CLI", true};
}

// Close, garbage and oversize wait their turn in the queue, whereas drop, stall and resume act at
// once.
void Tunnel::fault(const Fault& f) {
  switch (f.kind) {
    case FaultKind::close:
      push(Outgoing{Outgoing::close, "", closeReason(f.code, f.reason)});
      break;
    case FaultKind::drop: {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      break;
    }
    case FaultKind::garbage:
      push(Outgoing{Outgoing::text, "this is not JSON {", {}});
      break;
    case FaultKind::oversize:
      push(Outgoing{Outgoing::text, std::string(f.size ? f.size : kDefaultOversize, 'x'), {}});
      break;
    case FaultKind::stall: {
      stalled_ = true;
      // A small receive buffer makes the client's writes back up sooner.
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      asio::socket_base::receive_buffer_size before;
      sock.get_option(before, ec);
      // Saved only the first time: a second stall would read back the shrunken size and lose the
      // real one.
      if (!ec && savedReceiveBuffer_ == 0) savedReceiveBuffer_ = before.value();
      sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      break;
    }
    case FaultKind::resume: {
      stalled_ = false;
      stallWake_.cancel();
      // A tiny window slows the backlog to a crawl: give the buffer back.
      boost::system::error_code ec;
      if (savedReceiveBuffer_ > 0) {
        beast::get_lowest_layer(ws_).socket().set_option(
            asio::socket_base::receive_buffer_size(savedReceiveBuffer_), ec);
      }
      break;
    }
  }
}

void Tunnel::closeForPolicy(const std::string& reason) {
  push(Outgoing{Outgoing::close, "", closeReason(websocket::close_code::policy_error, reason)});
}

// Safe to call twice. closed_ is set before the timers are cancelled, so each coroutine that wakes
// sees it and stops. Pending entries stay in the map for their deliver() calls to erase.
void Tunnel::finish() {
  if (closed_) return;
  closed_ = true;
  writeWake_.cancel();
  stallWake_.cancel();
  for (auto& [key, p] : pending_) p->wake.cancel();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  auto lk = svc_.store.lock();
  // The entry is removed only if it still refers to this tunnel, so a successor on the same
  // endpoint keeps its place and its listening flag.
  if (auto it = svc_.tunnels.find(endpoint_);
      it != svc_.tunnels.end() && it->second.get() == this) {
    svc_.tunnels.erase(it);
    if (Endpoint* e = svc_.store.endpoint(endpoint_)) {
      e->listening = false;
      e->lastCloseCode = clientCloseCode_;
    }
  }
  svc_.store.notify();
}

}  // namespace devservice
