// Local delivery: one webhook becomes one HTTP/1.1 exchange with the developer's server,
// plain or over TLS, over kept-alive connections, and one delivery line.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>
#include <optional>
#include <variant>

#include "api.hpp"
#include "connect.hpp"
#include "json.hpp"
#include "local_answer.hpp"
#include "route.hpp"
#include "sockets.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using TlsConnection = ssl::stream<tcp::socket>;

struct LocalClient::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

// Idle connections kept for reuse; as many as the deliveries the writer queue holds.
constexpr size_t maxIdle = 64;

// The bytes of a token (a method or a header name), one look-up each.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenBytes[static_cast<unsigned char>(c)];
  });
}

// A header value may hold no control byte but the tab: a line break would forge headers.
bool isFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// The request line cannot carry spaces or control bytes.
bool isRequestTarget(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

void closeSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(TlsConnection& s) {
  return s.next_layer();
}

// Whether a kept-alive connection still looks open. A close_notify, or anything else the
// server sent after its answer, may already have been read into the TLS layer, where the
// socket no longer shows it.
bool stillOpen(tcp::socket& s) {
  return platform::idleConnectionOpen(static_cast<std::intptr_t>(s.native_handle()));
}
bool stillOpen(TlsConnection& c) {
  SSL* ssl = c.native_handle();
  return SSL_pending(ssl) == 0 && BIO_pending(SSL_get_rbio(ssl)) == 0 && stillOpen(c.next_layer());
}

// Idle connections to the local server kept for reuse, all of the one kind it speaks.
template <class Conn>
class IdlePool {
 public:
  IdlePool() = default;
  IdlePool(IdlePool&&) = default;
  ~IdlePool() {
    for (auto& c : idle_) closeSocket(lowest(*c));
  }

  // One that still looks open, or nothing; those that closed meanwhile go.
  std::unique_ptr<Conn> take() {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (stillOpen(*c)) return c;
      closeSocket(lowest(*c));
    }
    return nullptr;
  }

  void put(std::unique_ptr<Conn> c) {
    if (idle_.size() >= maxIdle) {
      closeSocket(lowest(*c));
      return;
    }
    idle_.push_back(std::move(c));
  }

 private:
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace

struct LocalClient::Pool {
  std::variant<IdlePool<tcp::socket>, IdlePool<TlsConnection>> idle;
};

namespace {

template <class Conn>
IdlePool<Conn>& idlePool(LocalClient& client) {
  return std::get<IdlePool<Conn>>(client.pool().idle);
}

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A connection to the local server, before it connects. Over TLS the name sent and the name
// the certificate must hold are --host's; nothing is checked with --skip-verify.
Result<std::unique_ptr<TlsConnection>> newTlsConnection(LocalClient& client) {
  const Listener& l = client.listener();
  auto c = std::make_unique<TlsConnection>(client.executor(), client.tls()->ctx);
  SSL* ssl = c->native_handle();
  bool named = l.skipVerify
                   ? isAddress(l.host) || SSL_set_tlsext_host_name(ssl, l.host.c_str()) == 1
                   : trust::expectHost(ssl, l.host);
  if (!named) return fail("invalid host name for TLS " + quote(l.host));
  return c;
}

// What went wrong in a failed TLS handshake with the local server, in the user's terms.
std::string tlsFailure(const Listener& l, TlsConnection& c, const boost::system::error_code& ec) {
  const std::string failed = "TLS handshake with " + l.hostPort() + " failed: ";
  long verify = l.skipVerify ? X509_V_OK : SSL_get_verify_result(c.native_handle());
  switch (verify) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return failed + "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return failed + "its certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return failed + "its certificate is not valid for " + l.host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return failed + "its certificate is self-signed and not trusted";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return failed + "its certificate is signed by an unknown authority";
    default:
      return failed + "its certificate was refused: " + X509_verify_cert_error_string(verify);
  }
  // What came back was not a TLS record: most likely a plain HTTP answer.
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_UNKNOWN_PROTOCOL) {
      return "the local server on " + l.hostPort() +
             " does not speak TLS (a plain HTTP server? then leave out --https)";
    }
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return failed + "the server closed the connection (does it speak TLS?)";
  }
  return failed + ec.message();
}

// A local request as it goes on the wire. The head is written out here rather than through
// the stock field store, which cannot hold a field of 64 KiB or more.
struct Request {
  http::verb method = http::verb::unknown;
  std::string head;  // the request line and the fields, through the empty line
  std::string body;
};

// The local request for one webhook; the webhook's body moves into it. Names are tokens and
// values hold no line break or other control byte but the tab, so no field can be forged.
Result<Request> buildRequest(const Listener& l, std::string_view forwardPath, proto::Message& req) {
  std::string_view method = req.Method.empty() ? std::string_view("GET") : req.Method;
  if (!isToken(method)) return fail("invalid method " + quote(method));
  std::string target = l.requestTarget(forwardPath, req);
  if (!isHostText(l.host)) {
    return fail("invalid URL " + quote(l.target(forwardPath, req)) + ": invalid host");
  }
  if (!isRequestTarget(target)) {
    return fail("invalid URL " + quote(l.target(forwardPath, req)) +
                ": space or control character in the path or query");
  }
  Request r;
  r.method = http::string_to_verb(method);
  if (r.method == http::verb::trace && !req.Body.empty()) {
    return fail("invalid request: a TRACE request cannot carry a body");
  }
  // The head's length is known before it is written: one allocation.
  size_t length = method.size() + target.size() + 160 + l.host.size();
  for (const auto& [name, values] : req.Headers) {
    for (const auto& v : values) length += name.size() + v.size() + 4;
  }
  r.head.reserve(length);
  r.head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  auto field = [&](std::string_view name, std::string_view value) {
    r.head.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, values] : req.Headers) {
    std::string key = canonicalHeaderKey(name);
    if (hopHeaders.contains(key) || key == "Accept-Encoding") continue;
    if (!isToken(key)) return fail("invalid header field name " + quote(name));
    for (const auto& v : values) {
      if (!isFieldValue(v)) return fail("invalid header field value for " + quote(key));
      field(key, v);
    }
  }
  field("Accept-Encoding", "identity");
  field("Host", l.hostPort());
  // A body is announced by its length; so is an empty one of the methods that expect one.
  bool expectsBody = r.method == http::verb::post || r.method == http::verb::put ||
                     r.method == http::verb::options;
  if (!req.Body.empty() || expectsBody) field("Content-Length", std::to_string(req.Body.size()));
  r.head += "\r\n";
  r.body = std::move(req.Body);
  return r;
}

// A refusal, no route or no such name means nothing listens there; any other failure is
// this machine's own (out of descriptors, of buffers, of ports) and is named as it is.
std::string connectFailure(const Listener& l, const boost::system::error_code& ec) {
  std::string where = l.host + ":" + std::to_string(l.port);
  if (nothingListening(ec)) return "connection refused: nothing is listening on " + where;
  return "can't connect to " + where + ": " + ec.message();
}

// A refused connection or no route to the host: a server that is restarting may listen in a
// moment. A name that does not resolve will not.
bool mayStillListen(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

// Whether a kept-alive connection turned out to have been closed by the server before it
// saw the request: the read ended, or was reset, before a byte of the answer came.
bool closedBeforeAnswer(const boost::system::error_code& ec, const LocalAnswer& answer,
                        const beast::flat_buffer& buf) {
  if (answer.got_some() || buf.size() != 0) return false;
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
}

std::string secondsText(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// A new connection to the local server, before it connects.
template <class Conn>
Result<std::unique_ptr<Conn>> newConnection(LocalClient& client) {
  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    return newTlsConnection(client);
  } else {
    return std::make_unique<tcp::socket>(client.executor());
  }
}

// Why a new connection to the local server did not open; nothingYet when nothing listened
// there yet, before any of the request left this machine, so that --wait may try again.
struct NotOpened {
  std::string error;
  bool nothingYet = false;
};

// Reads on past interim (1xx) answers to the final one's head, then its body, of which at
// most answerLimit bytes are kept: reading stops there. Gives the failure of a head; how
// reading the body ended, if it failed, is left in bodyErr.
template <class Conn>
Task<boost::system::error_code> readFinal(Conn& sock, beast::flat_buffer& buf,
                                          std::optional<LocalAnswer>& parser, const Listener& l,
                                          bool toHead, boost::system::error_code& bodyErr) {
  while (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
    parser.emplace(l.limits.answerLimit, toHead);
    auto [hec, n] = co_await http::async_read_header(sock, buf, *parser, asTuple);
    if (hec) co_return hec;
  }
  while (!parser->is_done() && !parser->bodyFull()) {
    auto [rec, n] = co_await http::async_read_some(sock, buf, *parser, asTuple);
    if (rec) {
      bodyErr = rec;
      break;
    }
  }
  co_return boost::system::error_code{};
}

// Whether the connection that carried answer may carry another exchange: clean is that the
// answer was read whole with nothing after it and in time. After a switch of protocols (or
// a tunnel opened by CONNECT) the connection no longer speaks HTTP: it is never reused.
bool mayCarryAnother(const LocalAnswer& answer, http::verb method, bool clean) {
  const bool switched = answer.status == 101 || answer.upgrade() ||
                        (method == http::verb::connect && answer.status / 100 == 2);
  return clean && !switched && answer.is_done() && answer.keep_alive();
}

// One exchange with the local server, plain (tcp::socket) or over TLS (TlsConnection): take
// a kept-alive connection or open one, write the request, read the answer, then keep the
// connection for another or close it.
template <class Conn>
class Exchange {
 public:
  Exchange(LocalClient& client, Context& ctx, Request& request, proto::Message& resp)
      : client_(client),
        l_(client.listener()),
        ctx_(ctx),
        request_(request),
        resp_(resp),
        deadline_(client, [this] { abandon(); }),
        hook_(ctx.onCancel([this] { abandon(); })) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Fills Status, RespHeader and RespBody, or Error; true when it failed because nothing
  // listened yet, before any of the request left this machine.
  Task<bool> run() {
    if (auto ended = co_await sendAndReadHead()) co_return *ended;
    boost::system::error_code bodyErr;
    if (auto hec = co_await readFinal(*sock_, buf_, parser_, l_, toHead(), bodyErr)) {
      co_return failed("reading the answer", hec);
    }
    // A body that ends before its declared end, or by the time limit, is no answer.
    if (bodyErr && !usable()) {
      co_return failedClosing(failure("reading the answer's body", bodyErr));
    }
    if (auto cut = shortBody(*parser_, bodyErr)) co_return failedClosing(std::move(*cut));

    resp_.Status = parser_->status;
    resp_.RespHeader = std::move(parser_->headers);
    resp_.RespBody = std::move(parser_->body);
    if (mayCarryAnother(*parser_, request_.method, !bodyErr && buf_.size() == 0 && usable())) {
      idlePool<Conn>(client_).put(std::move(sock_));
    } else {
      closeSocket(lowest(*sock_));
    }
    co_return false;
  }

 private:
  // Nothing once the answer's head has been read; else how the exchange ended. A kept-alive
  // connection is used again only if nothing of the request left this machine when it
  // failed, or if the server had closed it before it could answer: a webhook that may have
  // been handled is never resent. Either way the second try is on a new connection, so
  // there is only one.
  Task<std::optional<bool>> sendAndReadHead() {
    for (bool retried = false;; retried = true) {
      if (sock_) closeSocket(lowest(*sock_));
      sock_ = retried ? nullptr : idlePool<Conn>(client_).take();
      const bool reused = sock_ != nullptr;
      if (!reused) {
        if (auto notOpened = co_await openNew()) {
          resp_.Error = std::move(notOpened->error);
          co_return notOpened->nothingYet;
        }
      }
      const std::array parts{asio::buffer(request_.head), asio::buffer(request_.body)};
      auto [wec, written] = co_await asio::async_write(*sock_, parts, asTuple);
      if (wec) {
        if (reused && written == 0 && usable()) continue;
        co_return failed("sending the request", wec);
      }
      buf_.clear();
      parser_.emplace(l_.limits.answerLimit, toHead());
      auto [hec, n] = co_await http::async_read_header(*sock_, buf_, *parser_, asTuple);
      if (!hec) co_return std::nullopt;
      if (reused && closedBeforeAnswer(hec, *parser_, buf_) && usable()) continue;
      co_return failed("reading the answer", hec);
    }
  }

  // Opens a new connection into sock_; why not, when it did not open.
  Task<std::optional<NotOpened>> openNew() {
    auto made = newConnection<Conn>(client_);
    if (!made) co_return NotOpened{made.error().msg, false};
    sock_ = std::move(*made);
    const RouteTo to{l_.host, std::to_string(l_.port), nullptr, {}, &client_.answered()};
    auto broke = co_await opener_.emplace(client_.executor()).open(*sock_, to);
    if (broke && broke->step == RouteFailure::Step::connect) {
      const auto& ec = broke->ec;
      if (!usable()) co_return NotOpened{failure("", ec), false};
      co_return NotOpened{connectFailure(l_, ec), mayStillListen(ec)};
    }
    client_.serverListens();
    if (!broke) co_return std::nullopt;
    NotOpened refused{handshakeFailure(broke->ec), false};
    closeSocket(lowest(*sock_));
    co_return refused;
  }

  // A failed TLS handshake in the user's terms; only a TLS connection has one.
  std::string handshakeFailure(const boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Conn, TlsConnection>) {
      if (usable()) return tlsFailure(l_, *sock_, ec);
    }
    return failure("", ec);
  }

  void abandon() {
    if (opener_) opener_->cancel();
    if (sock_) closeSocket(lowest(*sock_));
  }
  bool usable() const { return !ctx_.cancelled() && !deadline_.expired(); }
  bool toHead() const { return request_.method == http::verb::head; }

  // A failed step in the user's terms: abandoned or timed out when that is why it failed.
  std::string failure(std::string_view what, const boost::system::error_code& ec) const {
    if (ctx_.cancelled()) return std::string(abandonedText);
    if (deadline_.expired()) {
      return "local request timed out after " + secondsText(l_.limits.exchange);
    }
    return std::string(what) + ": " + ec.message();
  }
  bool failed(std::string_view what, const boost::system::error_code& ec) {
    resp_.Error = failure(what, ec);
    return false;
  }
  bool failedClosing(std::string error) {
    resp_.Error = std::move(error);
    closeSocket(lowest(*sock_));
    return false;
  }

  LocalClient& client_;
  const Listener& l_;
  Context& ctx_;
  Request& request_;
  proto::Message& resp_;
  std::unique_ptr<Conn> sock_;
  std::optional<RouteOpener> opener_;
  beast::flat_buffer buf_;
  std::optional<LocalAnswer> parser_;
  // Last: each may run abandon(), which uses the members above.
  LocalClient::ExchangeDeadline deadline_;
  Context::Hook hook_;
};

// One exchange, with its own time limit.
template <class Conn>
Task<bool> exchange(LocalClient& client, Context& ctx, Request& request, proto::Message& resp) {
  Exchange<Conn> once(client, ctx, request, resp);
  co_return co_await once.run();
}

// The exchange, tried again while nothing listens (--wait) with a pause that grows from
// 100 ms to 1 s, until the wait has passed since the delivery began.
template <class Conn>
Task<void> exchangeWaiting(LocalClient& client, Context& ctx, Request& request,
                           proto::Message& resp, Clock::time_point began) {
  const Clock::time_point until = began + client.listener().limits.serverWait;
  std::chrono::milliseconds pause{100};
  while (co_await exchange<Conn>(client, ctx, request, resp)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    client.waitingForServer();
    if (!co_await sleepFor(ctx, std::min<Clock::duration>(pause, left))) {
      resp.Error = abandonedText;
      co_return;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    resp.Error.clear();
  }
}

// The response to a request, before its outcome is known.
proto::Message responseTo(const proto::Message& req) {
  proto::Message resp;
  resp.Type = "response";
  resp.ID = req.ID;
  resp.ReplayID = req.ReplayID;
  return resp;
}

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
         1'000'000;
}

}  // namespace

LocalClient::LocalClient(const Executor& ex, const Listener& l)
    : ex_(ex),
      l_(l),
      out_(ex, l.json, l.limits.output),
      pool_(std::make_unique<Pool>()),
      deadlineTimer_(ex) {
  if (!l.https) return;
  pool_->idle.emplace<IdlePool<TlsConnection>>();
  tls_ = std::make_unique<Tls>();
  if (l.skipVerify) {
    tls_->ctx.set_verify_mode(ssl::verify_none);
  } else {
    trust::useSystemTrust(tls_->ctx.native_handle());
  }
}

LocalClient::ExchangeDeadline::ExchangeDeadline(LocalClient& client, std::function<void()> abandon)
    : client_(&client), abandon_(std::move(abandon)) {
  auto now = Clock::now();
  auto limit = client.l_.limits.exchange;
  due_ = limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max();
  prev_ = client.newest_;
  (prev_ ? prev_->next_ : client.oldest_) = this;
  client.newest_ = this;
  client.watchOldest();
}

LocalClient::ExchangeDeadline::~ExchangeDeadline() {
  if (client_) client_->forget(*this);
}

void LocalClient::detach(ExchangeDeadline& d) {
  (d.prev_ ? d.prev_->next_ : oldest_) = d.next_;
  (d.next_ ? d.next_->prev_ : newest_) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.client_ = nullptr;
}

void LocalClient::forget(ExchangeDeadline& d) {
  detach(d);
  // A timer left waiting would hold the event loop open after the last exchange.
  if (!oldest_ && watching_) {
    watching_ = false;
    deadlineTimer_.cancel();
  }
}

void LocalClient::watchOldest() {
  if (watching_ || !oldest_) return;
  watching_ = true;
  deadlineTimer_.expires_at(oldest_->due_);
  // The timer goes with the client, which is all the handler may touch: a cancelled wait
  // (the client gone) leaves at once.
  deadlineTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    watching_ = false;
    expireDue();
    watchOldest();
  });
}

void LocalClient::expireDue() {
  auto now = Clock::now();
  while (oldest_ && oldest_->due_ <= now) {
    ExchangeDeadline& d = *oldest_;
    detach(d);
    d.expired_ = true;
    d.abandon_();
  }
}

LocalClient::~LocalClient() {
  // Exchanges still held by the event loop let go of the client without touching it.
  while (oldest_) detach(*oldest_);
}

void LocalClient::waitingForServer() {
  if (waitAnnounced_ || l_.quiet) return;
  waitAnnounced_ = true;
  out_.now("waiting for " + l_.hostPort() + " \u2026\n");
}

Task<std::unique_ptr<proto::Message>> forward(LocalClient& client, Context& ctx,
                                              const std::string& forwardPath, proto::Message& req) {
  const Listener& l = client.listener();
  auto resp = std::make_unique<proto::Message>(responseTo(req));

  auto start = Clock::now();
  try {
    auto request = buildRequest(l, forwardPath, req);
    if (request) {
      if (client.tls()) {
        co_await exchangeWaiting<TlsConnection>(client, ctx, *request, *resp, start);
      } else {
        co_await exchangeWaiting<tcp::socket>(client, ctx, *request, *resp, start);
      }
      resp->DurationMS = millisSince(start);
      // The body goes back to the request for whoever watches the deliveries; a move.
      req.Body = std::move(request->body);
    } else {
      resp->Error = request.error().msg;
    }
  } catch (const std::exception& e) {
    // Whatever goes wrong, the service gets an answer and the user a line.
    *resp = responseTo(req);
    resp->Error = std::string("local delivery failed: ") + e.what();
    resp->DurationMS = millisSince(start);
  }
  log(client, req, *resp);
  co_return resp;
}

void log(LocalClient& client, const proto::Message& req, const proto::Message& resp) {
  const Listener& l = client.listener();
  if (client.watch().delivered) client.watch().delivered(req, resp);
  // Scripts get every delivery; --quiet is for the human log.
  if (l.json) {
    client.output().line(deliveryJSON(req, resp, timeNow()));
    return;
  }
  if (!shouldLog(l.quiet, resp)) return;
  client.output().line(deliveryLine(req, resp, clockNow()));
}

}  // namespace qz::tunnel
