#pragma once
// Test helpers for devservice's own tests: a blocking HTTP call, a minimal WebSocket client
// for the tunnel and a one-shot local HTTP server, all with bounded waits.

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json.hpp"
#include "proto/message.hpp"
#include "service.hpp"

namespace devservice::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace proto = qz::proto;
using namespace std::chrono_literals;

// A service on an ephemeral loopback port with kToken issued to its first account.
constexpr char kToken[] = "test-token";

inline std::unique_ptr<Service> startService(Options o = {}) {
  o.tokens.push_back(kToken);
  auto s = Service::start(std::move(o));
  if (!s) throw std::runtime_error(s.error().msg);
  return std::move(*s);
}

// The string member key of a JSON object, or "" when it is absent or not a string.
inline std::string str(const qz::json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

struct HostPort {
  std::string host;
  std::string port;
};

inline HostPort hostPort(const std::string& base) {
  const std::string rest = base.substr(base.find("//") + 2);
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Runs the context until done() holds or the time is up; on time-out closes the socket.
template <class Stream>
bool runUntil(asio::io_context& io, Stream& s, const bool& done, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (done) return true;
  boost::system::error_code ec;
  beast::get_lowest_layer(s).close(ec);
  io.restart();
  io.run_for(2s);
  return false;
}

struct Answer {
  int status = 0;  // 0: no answer in time
  std::string body;
  http::fields headers;

  qz::json::Value json() const {
    auto v = qz::json::parse(body);
    return v ? *v : qz::json::Value();
  }
};

// Connects a socket to the service's loopback address; false when it cannot.
inline bool connectTo(tcp::socket& sock, const HostPort& hp) {
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address(hp.host),
                             static_cast<unsigned short>(std::stoi(hp.port))),
               ec);
  return !ec;
}

// One request; token adds a bearer Authorization header.
inline Answer call(const std::string& base, http::verb method, const std::string& target,
                   const std::string& body = "", const std::string& token = "",
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::chrono::milliseconds limit = 60s) {
  asio::io_context io;
  tcp::socket sock(io);
  const HostPort hp = hostPort(base);
  if (!connectTo(sock, hp)) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, hp.host);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  for (auto& [n, v] : headers) req.insert(n, v);
  req.body() = body;
  req.prepare_payload();
  Answer a;
  bool done = false;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::async_write(sock, req, [&](boost::system::error_code wec, size_t) {
    if (wec) {
      done = true;
      return;
    }
    http::async_read(sock, buf, res, [&](boost::system::error_code rec, size_t) {
      if (!rec) {
        a.status = res.result_int();
        a.body = res.body();
        a.headers = res.base();
      }
      done = true;
    });
  });
  runUntil(io, sock, done, limit);
  return a;
}

inline Answer get(const std::string& base, const std::string& target,
                  const std::string& token = "") {
  return call(base, http::verb::get, target, "", token);
}
inline Answer post(const std::string& base, const std::string& target, const std::string& body,
                   const std::string& token = "") {
  return call(base, http::verb::post, target, body, token);
}

// Writes raw bytes on one connection and returns every byte that comes back until the
// service closes it (or the time is up), for what a parser would hide.
inline std::string rawExchange(const std::string& base, const std::string& bytes,
                               std::chrono::milliseconds limit = 10s) {
  asio::io_context io;
  tcp::socket sock(io);
  if (!connectTo(sock, hostPort(base))) return {};
  std::string got;
  bool done = false;
  asio::async_write(sock, asio::buffer(bytes), [&](boost::system::error_code wec, size_t) {
    if (wec) {
      done = true;
      return;
    }
    asio::async_read(sock, asio::dynamic_buffer(got),
                     [&](boost::system::error_code, size_t) { done = true; });
  });
  runUntil(io, sock, done, limit);
  return got;
}

// A minimal tunnel client: the handshake, then messages read and written one at a time.
class WsClient {
 public:
  // The handshake's HTTP status (101 when upgraded) and, on refusal, the answer's body.
  int connect(const std::string& base, const std::string& target, const std::string& token) {
    const HostPort hp = hostPort(base);
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address(hp.host),
                      static_cast<unsigned short>(std::stoi(hp.port))),
        ec);
    if (ec) return 0;
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
      if (!token.empty()) r.set(http::field::authorization, "Bearer " + token);
      r.set("X-Device-Name", "testbox");
    }));
    ws_.read_message_max(256 * 1024 * 1024);
    bool done = false;
    ws_.async_handshake(res_, hp.host, target, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(io_, ws_, done, 10s)) return 0;
    return res_.result_int();
  }
  const std::string& refusal() const { return res_.body(); }

  // The next message, or nothing with error() set (closed, dropped or timed out).
  std::optional<std::string> read(std::chrono::milliseconds limit = 10s) {
    beast::flat_buffer buf;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      error_ = e;
      done = true;
    });
    if (!runUntil(io_, ws_, done, limit)) {
      timedOut_ = true;
      return std::nullopt;
    }
    if (error_) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // Writes one text message; false when it did not complete in time.
  bool write(const std::string& text, std::chrono::milliseconds limit = 10s) {
    bool done = false;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](boost::system::error_code e, size_t) {
      error_ = e;
      done = true;
    });
    return runUntil(io_, ws_, done, limit) && !error_;
  }
  // Starts a write without waiting for it; finish it with finishWrite.
  void startWrite(const std::string& text) {
    pendingText_ = text;
    writeDone_ = false;
    ws_.text(true);
    ws_.async_write(asio::buffer(pendingText_), [this](boost::system::error_code e, size_t) {
      error_ = e;
      writeDone_ = true;
    });
  }
  bool writePending(std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    return !writeDone_;
  }

  boost::system::error_code error() const { return error_; }
  bool timedOut() const { return timedOut_; }
  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type res_;
  boost::system::error_code error_;
  bool timedOut_ = false;
  std::string pendingText_;
  bool writeDone_ = true;
};

// A connected client that has read its hello.
struct Listener {
  WsClient ws;
  proto::Message hello;

  Listener(Service& svc, const std::string& endpoint = "", const std::string& token = kToken) {
    const std::string target =
        "/api/cli/connect?" + (endpoint.empty() ? "" : "endpoint=" + endpoint);
    if (ws.connect(svc.baseURL(), target, token) != 101)
      throw std::runtime_error("handshake refused");
    auto text = ws.read();
    if (!text) throw std::runtime_error("no hello");
    hello = *proto::decode(*text);
  }
  proto::Message next() {
    auto text = ws.read();
    if (!text) return {};
    auto m = proto::decode(*text);
    return m ? *m : proto::Message{};
  }
  void answer(const proto::Message& req, int64_t status, std::string body) {
    proto::Message res;
    res.Type = "response";
    res.ID = req.ID;
    res.ReplayID = req.ReplayID;
    res.Status = status;
    res.DurationMS = 7;
    res.RespHeader = {{"X-Local", {"yes"}}};
    res.RespBody = std::move(body);
    ws.write(proto::encode(res));
  }
};

// Answers requests on a loopback port from a thread with a fixed handler; records each one.
class LocalServer {
 public:
  using Handler =
      std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;
  explicit LocalServer(Handler h) : handler_(std::move(h)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<http::request<http::string_body>> received() {
    std::promise<std::vector<http::request<http::string_body>>> p;
    asio::post(io_, [&] { p.set_value(received_); });
    return p.get_future().get();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(
          *sock, *buf, *req, [this, sock, buf, req](boost::system::error_code rec, size_t) {
            if (rec) return;
            received_.push_back(*req);
            auto res = std::make_shared<http::response<http::string_body>>(handler_(*req));
            res->prepare_payload();
            http::async_write(*sock, *res, [sock, res](boost::system::error_code, size_t) {});
          });
      accept();
    });
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::vector<http::request<http::string_body>> received_;
};

}  // namespace devservice::testing
