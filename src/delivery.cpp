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

#include "api.hpp"
#include "connect.hpp"
#include "json.hpp"
#include "local_answer.hpp"
#include "platform.hpp"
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
  std::vector<std::unique_ptr<TlsConnection>> idle;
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

// A kept-alive connection of the pool, or nothing.
template <class Conn>
std::unique_ptr<Conn> takeIdle(LocalClient& client) {
  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    auto& idle = client.tls()->idle;
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      // A close_notify, or anything else the server sent after its answer, may already have
      // been read into the TLS layer, where the socket no longer shows it.
      SSL* ssl = c->native_handle();
      if (SSL_pending(ssl) == 0 && BIO_pending(SSL_get_rbio(ssl)) == 0 &&
          platform::idleConnectionOpen(static_cast<std::intptr_t>(lowest(*c).native_handle()))) {
        return c;
      }
      closeSocket(lowest(*c));
    }
    return nullptr;
  } else {
    return client.takeIdle();
  }
}

void putIdle(LocalClient& client, std::unique_ptr<tcp::socket> s) {
  client.putIdle(std::move(s));
}

void putIdle(LocalClient& client, std::unique_ptr<TlsConnection> c) {
  auto& idle = client.tls()->idle;
  if (idle.size() >= maxIdle) {
    closeSocket(lowest(*c));
    return;
  }
  idle.push_back(std::move(c));
}

// One exchange on a connection from the pool or a new one, plain (tcp::socket) or over TLS
// (TlsConnection). Fills Status, RespHeader and RespBody, or Error; true when it failed
// because nothing listened yet, before any of the request left this machine.
template <class Conn>
Task<bool> exchange(LocalClient& client, Context& ctx, Request& request, proto::Message& resp) {
  constexpr bool overTls = std::is_same_v<Conn, TlsConnection>;
  const Listener& l = client.listener();
  const Executor& ex = client.executor();
  std::unique_ptr<Conn> sock;
  std::optional<Connector> connector;
  auto abandon = [&] {
    if (connector) connector->cancel();
    if (sock) closeSocket(lowest(*sock));
  };
  LocalClient::ExchangeDeadline deadline(client, abandon);
  auto hook = ctx.onCancel(abandon);
  auto failure = [&](std::string_view what, const boost::system::error_code& ec) {
    if (ctx.cancelled()) return std::string(abandonedText);
    if (deadline.expired()) {
      return "local request timed out after " + secondsText(l.limits.exchange);
    }
    return std::string(what) + ": " + ec.message();
  };

  // A kept-alive connection is used again only if nothing of the request left this
  // machine when it failed, or if the server had closed it before it could answer: a
  // webhook that may have been handled is never resent. Either way the second try is on a
  // new connection, so there is only one.
  beast::flat_buffer buf;
  std::optional<LocalAnswer> parser;
  const bool toHead = request.method == http::verb::head;
  auto usable = [&] { return !ctx.cancelled() && !deadline.expired(); };
  for (bool retried = false;; retried = true) {
    if (sock) closeSocket(lowest(*sock));
    sock = retried ? nullptr : takeIdle<Conn>(client);
    bool reused = sock != nullptr;
    if (!reused) {
      connector.emplace(ex);
      if constexpr (overTls) {
        auto made = newTlsConnection(client);
        if (!made) {
          resp.Error = made.error().msg;
          co_return false;
        }
        sock = std::move(*made);
      } else {
        sock = std::make_unique<tcp::socket>(ex);
      }
      auto cec = co_await connector->connect(lowest(*sock), l.host, std::to_string(l.port),
                                             &client.answered());
      if (cec) {
        resp.Error = usable() ? connectFailure(l, cec) : failure("", cec);
        co_return usable() && mayStillListen(cec);
      }
      client.serverListens();
      boost::system::error_code ignored;
      lowest(*sock).set_option(tcp::no_delay(true), ignored);
      if constexpr (overTls) {
        auto [hec] = co_await sock->async_handshake(ssl::stream_base::client, asTuple);
        if (hec) {
          resp.Error = usable() ? tlsFailure(l, *sock, hec) : failure("", hec);
          closeSocket(lowest(*sock));
          co_return false;
        }
      }
    }
    const std::array parts{asio::buffer(request.head), asio::buffer(request.body)};
    auto [wec, written] = co_await asio::async_write(*sock, parts, asTuple);
    if (wec) {
      if (reused && written == 0 && usable()) continue;
      resp.Error = failure("sending the request", wec);
      co_return false;
    }
    buf.clear();
    parser.emplace(l.limits.answerLimit, toHead);
    auto [hec, n] = co_await http::async_read_header(*sock, buf, *parser, asTuple);
    if (!hec) break;
    if (reused && closedBeforeAnswer(hec, *parser, buf) && usable()) continue;
    resp.Error = failure("reading the answer", hec);
    co_return false;
  }
  // 1xx: the answer follows.
  while (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
    parser.emplace(l.limits.answerLimit, toHead);
    auto [hec, n] = co_await http::async_read_header(*sock, buf, *parser, asTuple);
    if (hec) {
      resp.Error = failure("reading the answer", hec);
      co_return false;
    }
  }

  // At most answerLimit bytes of the body are kept; reading stops there. A body that ends
  // before its declared end, or by the time limit, is no answer.
  boost::system::error_code bodyErr;
  while (!parser->is_done() && !parser->bodyFull()) {
    auto [rec, n] = co_await http::async_read_some(*sock, buf, *parser, asTuple);
    if (rec) {
      bodyErr = rec;
      break;
    }
  }
  if (bodyErr && !usable()) {
    resp.Error = failure("reading the answer's body", bodyErr);
    closeSocket(lowest(*sock));
    co_return false;
  }
  if (auto cut = shortBody(*parser, bodyErr)) {
    resp.Error = std::move(*cut);
    closeSocket(lowest(*sock));
    co_return false;
  }

  resp.Status = parser->status;
  resp.RespHeader = std::move(parser->headers);
  resp.RespBody = std::move(parser->body);
  // After a switch of protocols (or a tunnel opened by CONNECT) the connection no longer
  // speaks HTTP: it is never reused.
  bool switched = resp.Status == 101 || parser->upgrade() ||
                  (request.method == http::verb::connect && resp.Status / 100 == 2);
  bool reusable = !switched && !bodyErr && parser->is_done() && parser->keep_alive() &&
                  buf.size() == 0 && !ctx.cancelled() && !deadline.expired();
  if (reusable) {
    putIdle(client, std::move(sock));
  } else {
    closeSocket(lowest(*sock));
  }
  co_return false;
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
    : ex_(ex), l_(l), out_(ex, l.json, l.limits.output), deadlineTimer_(ex) {
  if (!l.https) return;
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
  for (auto& s : idle_) closeSocket(*s);
  if (tls_) {
    for (auto& c : tls_->idle) closeSocket(lowest(*c));
  }
}

std::unique_ptr<tcp::socket> LocalClient::takeIdle() {
  while (!idle_.empty()) {
    auto s = std::move(idle_.back());
    idle_.pop_back();
    if (platform::idleConnectionOpen(static_cast<std::intptr_t>(s->native_handle()))) return s;
    closeSocket(*s);
  }
  return nullptr;
}

void LocalClient::putIdle(std::unique_ptr<tcp::socket> s) {
  if (idle_.size() >= maxIdle) {
    closeSocket(*s);
    return;
  }
  idle_.push_back(std::move(s));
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
