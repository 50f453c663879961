#include "inspector_server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "inspector_assets.hpp"
#include "inspector_state.hpp"
#include "listener.hpp"
#include "proto/message.hpp"
#include "tunnel.hpp"

namespace qz::inspector {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = tunnel::asio;
using tunnel::asTuple;
using tunnel::Task;
using tunnel::tcp;

namespace {

constexpr size_t maxConnections = 64;
constexpr size_t maxHeader = 16u << 10;
constexpr size_t maxQueuedCalls = 16;
constexpr size_t maxEventBacklog = 4u << 20;  // bytes of events a slow page may fall behind
constexpr std::chrono::seconds idleLimit{60};
constexpr std::chrono::seconds writeLimit{30};
constexpr std::chrono::seconds keepAliveEvery{15};

// One page's event stream: events wait here until its writer sends them.
struct Subscriber {
  explicit Subscriber(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::deque<std::string> pending;
  size_t bytes = 0;
  bool overrun = false;
};

}  // namespace

// Calls to the service, one after another on a thread of their own.
struct Server::Worker {
  std::atomic<bool> abandon{false};
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread{[this] { work(); }};

  ~Worker() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    abandon = true;
    wake.notify_all();
    thread.join();
  }

  bool submit(std::function<void()> job) {
    std::lock_guard lock(mu);
    if (stopping || jobs.size() >= maxQueuedCalls) return false;
    jobs.push_back(std::move(job));
    wake.notify_one();
    return true;
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Common& c, std::string token, size_t answerLimit)
      : io(io), common(c), core(std::move(token), embeddedAssets()), answerLimit(answerLimit) {}

  asio::io_context& io;
  const Common common;
  Inspector core;
  size_t answerLimit;
  Worker* worker = nullptr;
  std::vector<tcp::acceptor> acceptors;
  uint64_t nextConn = 0;
  std::map<uint64_t, beast::tcp_stream*> open;  // connections being served
  std::map<uint64_t, std::shared_ptr<Subscriber>> subscribers;
  bool stopped = false;

  Task<void> accept(tcp::acceptor& acceptor);
  Task<void> serve(tcp::socket socket);
  Task<Reply> offLoop(Routed routed);
  Task<void> events(beast::tcp_stream& stream);
  void publish(std::string_view event, const std::string& data);
};

namespace {

template <class Body>
Ask askOf(const http::request<Body>& req) {
  auto field = [&](std::string_view name) { return std::string(req[name]); };
  return Ask{std::string(req.method_string()),
             std::string(req.target()),
             field("Host"),
             field("Cookie"),
             field("Origin"),
             field(markerHeader),
             req.body()};
}

http::response<http::string_body> responseOf(Reply reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : standardHeaders()) res.set(name, value);
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.extra) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

std::string eventsHead() {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n";
  for (const auto& [name, value] : standardHeaders()) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  return head + "Connection: keep-alive\r\n\r\n";
}

std::string eventText(std::string_view event, std::string_view data) {
  // The JSON writer never writes a line break, so the data is one line.
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace

Task<void> Server::Impl::accept(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (stopped) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    if (open.size() >= maxConnections) continue;  // the socket closes as it goes
    tunnel::spawn(io.get_executor(), serve(std::move(socket)));
  }
}

Task<void> Server::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  const uint64_t id = nextConn++;
  open[id] = &stream;
  struct Forget {
    Impl& impl;
    uint64_t id;
    ~Forget() { impl.open.erase(id); }
  } forget{*this, id};
  beast::flat_buffer buffer;
  while (!stopped) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(maxHeader);
    parser.body_limit(maxRequestBody);
    stream.expires_after(idleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (ec == http::error::body_limit) {
      auto res = responseOf(Reply{413,
                                  "application/json; charset=utf-8",
                                  errorJSON("the request's body is too large"),
                                  {}},
                            11, false);
      stream.expires_after(writeLimit);
      co_await http::async_write(stream, res, asTuple);
      break;
    }
    if (ec) break;
    auto& req = parser.get();
    Routed routed = core.route(askOf(req));
    if (routed.later == Later::events) {
      co_await events(stream);
      break;
    }
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    Reply reply = std::move(routed.reply);
    if (routed.later != Later::nothing) reply = co_await offLoop(std::move(routed));
    if (stopped) break;
    auto res = responseOf(std::move(reply), req.version(), req.keep_alive());
    if (req.method() == http::verb::head) res.body().clear();
    stream.expires_after(writeLimit);
    auto [wec, written] = co_await http::async_write(stream, res, asTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

Task<Reply> Server::Impl::offLoop(Routed routed) {
  struct Pending {
    explicit Pending(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Reply> reply;
  };
  auto pending = std::make_shared<Pending>(io);
  auto job = [&io = io, c = common, routed = std::move(routed), pending,
              abandon = &worker->abandon] {
    Reply reply = serviceReply(c, routed, abandon);
    asio::post(io, [pending, reply = std::move(reply)]() mutable {
      pending->reply = std::move(reply);
      pending->done.cancel();
    });
  };
  if (!worker->submit(std::move(job))) {
    co_return Reply{503,
                    "application/json; charset=utf-8",
                    errorJSON("too many calls to the service under way; try again"),
                    {}};
  }
  // The answer is posted to this loop, so it cannot come before this wait begins.
  co_await pending->done.async_wait(asTuple);
  if (!pending->reply) {
    co_return Reply{503, "application/json; charset=utf-8", errorJSON("stopped"), {}};
  }
  co_return std::move(*pending->reply);
}

Task<void> Server::Impl::events(beast::tcp_stream& stream) {
  auto sub = std::make_shared<Subscriber>(io.get_executor());
  const uint64_t id = nextConn++;
  subscribers[id] = sub;
  struct Forget {
    Impl& impl;
    uint64_t id;
    ~Forget() { impl.subscribers.erase(id); }
  } forget{*this, id};
  sub->pending.push_back(eventsHead());
  sub->pending.push_back(eventText("state", stateJSON(core.state())));
  while (!stopped && !sub->overrun) {
    if (sub->pending.empty()) {
      sub->wake.expires_after(keepAliveEvery);
      auto [ec] = co_await sub->wake.async_wait(asTuple);
      if (stopped || sub->overrun) break;
      if (!ec) sub->pending.push_back(": keep-alive\n\n");
      continue;
    }
    std::string text = std::move(sub->pending.front());
    sub->pending.pop_front();
    sub->bytes -= std::min(sub->bytes, text.size());
    stream.expires_after(writeLimit);
    auto [wec, n] = co_await asio::async_write(stream, asio::buffer(text), asTuple);
    if (wec) break;
  }
}

void Server::Impl::publish(std::string_view event, const std::string& data) {
  if (subscribers.empty()) return;
  std::string text = eventText(event, data);
  for (auto& [id, sub] : subscribers) {
    // A page that stops reading is let go rather than followed without bound.
    sub->bytes += text.size();
    if (sub->bytes > maxEventBacklog) sub->overrun = true;
    sub->pending.push_back(text);
    sub->wake.cancel();
  }
}

namespace {

bool openAcceptor(tcp::acceptor& a, const tcp::endpoint& at, beast::error_code& ec) {
  a.open(at.protocol(), ec);
  if (ec) return false;
#ifndef _WIN32
  // Lets a new run take the port while an old connection lingers; on Windows the same option
  // would let two servers share it.
  a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (at.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) a.close();
  return !ec;
}

// Binds 127.0.0.1 and, where it exists, [::1] at one port; the port chosen, or 0 when that
// port is taken on either.
int bindBoth(asio::io_context& io, int port, std::vector<tcp::acceptor>& out,
             beast::error_code& ec) {
  tcp::acceptor v4(io);
  if (!openAcceptor(v4, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                    ec)) {
    return 0;
  }
  const unsigned short chosen = v4.local_endpoint().port();
  tcp::acceptor v6(io);
  beast::error_code ec6;
  if (!openAcceptor(v6, {asio::ip::address_v6::loopback(), chosen}, ec6) &&
      ec6 == asio::error::address_in_use) {
    ec = ec6;
    return 0;
  }
  out.push_back(std::move(v4));
  if (v6.is_open()) out.push_back(std::move(v6));
  return chosen;
}

// The default port and the nine after it, then any; or the one port asked for (0: any).
std::vector<int> portsToTry(int port) {
  if (port != defaultPort) return {port};
  std::vector<int> ports;
  for (int p = defaultPort; p <= lastDefaultPort; ++p) ports.push_back(p);
  for (int i = 0; i < 3; ++i) ports.push_back(0);  // any; again if [::1] has it in use
  return ports;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(asio::io_context& io, const Common& c, int port,
                                              size_t answerLimit) {
  auto token = newToken();
  if (!token) return fail(token.error());
  auto impl = std::make_shared<Impl>(io, c, std::move(*token), answerLimit);
  beast::error_code ec;
  int chosen = 0;
  for (int p : portsToTry(port)) {
    if ((chosen = bindBoth(io, p, impl->acceptors, ec)) != 0) break;
  }
  if (chosen == 0) {
    return fail("can't serve the inspector on 127.0.0.1:" + std::to_string(port) + ": " +
                ec.message());
  }
  impl->core.setPort(chosen);
  auto worker = std::make_unique<Worker>();
  impl->worker = worker.get();
  for (auto& a : impl->acceptors) tunnel::spawn(io.get_executor(), impl->accept(a));
  return std::unique_ptr<Server>(new Server(std::move(worker), std::move(impl)));
}

Server::Server(std::unique_ptr<Worker> worker, std::shared_ptr<Impl> impl)
    : worker_(std::move(worker)), impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->core.port()) +
         "/?token=" + impl_->core.token();
}

void Server::delivered(const proto::Message& req, const proto::Message& resp) {
  const Delivery& d = impl_->core.ring().add(
      deliveryOf(req, resp, std::chrono::system_clock::now(), impl_->answerLimit));
  impl_->publish("delivery", summaryJSON(d));
}

void Server::connecting() {
  TunnelState& s = impl_->core.state();
  s.state = "connecting";
  s.retryIn = 0;
  s.message.clear();
  impl_->publish("state", stateJSON(s));
}

void Server::connected(const proto::Message& hello, std::string_view forward) {
  TunnelState& s = impl_->core.state();
  s.state = "connected";
  s.endpoint = hello.Endpoint;
  s.url = hello.URL;
  s.forward = std::string(forward);
  s.retryIn = 0;
  s.message.clear();
  impl_->publish("state", stateJSON(s));
}

void Server::reconnecting(std::chrono::nanoseconds wait, std::string_view why) {
  TunnelState& s = impl_->core.state();
  s.state = "reconnecting";
  s.retryIn = std::chrono::ceil<std::chrono::seconds>(wait).count();
  s.message = std::string(why);
  impl_->publish("state", stateJSON(s));
}

void Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  worker_->abandon = true;
  impl.core.state().state = "stopped";
  beast::error_code ignored;
  for (auto& a : impl.acceptors) a.close(ignored);
  for (auto& [id, sub] : impl.subscribers) sub->wake.cancel();
  for (auto& [id, stream] : impl.open) stream->socket().close(ignored);
}

}  // namespace qz::inspector
