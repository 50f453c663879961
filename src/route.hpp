#pragma once
// Every connection is opened one way, as a chain of steps: a connection to the host (every
// address raced, see connect.hpp) or through a proxy that opens the route to it, then the TLS
// handshake when the stream is a TLS one. The tunnel's dial and each delivery's new
// connection come here alike; each words a failure in its own terms.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "connect.hpp"
#include "proxy.hpp"
#include "proxy_route.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// Where a connection goes.
struct RouteTo {
  std::string host;  // a name or an address, without brackets
  std::string port;
  const proxy::Proxy* via = nullptr;       // the proxy that opens the route, if any
  std::chrono::milliseconds proxyLimit{};  // the proxy's route, all its sign-in included
  // The address that answered last, tried first and then updated (see Connector::connect).
  std::optional<tcp::endpoint>* remembered = nullptr;
};

// The step at which an opening failed, and why.
struct RouteFailure {
  enum class Step { connect, proxy, handshake };
  Step step = Step::connect;
  boost::system::error_code ec;  // connect and handshake
  std::string proxyError;        // proxy: the failure, worded as the proxy's
};

// One opening at a time; cancel() from another task ends the step under way (the caller
// closes its socket as well, which ends a handshake).
class RouteOpener {
 public:
  explicit RouteOpener(const Executor& ex) : connector_(ex) {}

  // Opens stream, a tcp::socket or an ssl::stream over one whose expected name is set.
  template <class Stream>
  Task<std::optional<RouteFailure>> open(Stream& stream, const RouteTo& to);

  void cancel();

 private:
  // The connection below any TLS: direct, or through to.via.
  Task<std::optional<RouteFailure>> reach(tcp::socket& socket, const RouteTo& to);

  Connector connector_;
  ProxyRoute route_;
  bool cancelled_ = false;
};

template <class Stream>
Task<std::optional<RouteFailure>> RouteOpener::open(Stream& stream, const RouteTo& to) {
  if (auto failed = co_await reach(boost::beast::get_lowest_layer(stream), to)) co_return failed;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asTuple);
    if (ec) co_return RouteFailure{RouteFailure::Step::handshake, ec, {}};
  }
  co_return std::nullopt;
}

}  // namespace qz::tunnel
