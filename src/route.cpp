#include "route.hpp"

#include "proxy_connect.hpp"

namespace qz::tunnel {

void RouteOpener::cancel() {
  cancelled_ = true;
  connector_.cancel();
  route_.cancel();
}

Task<std::optional<RouteFailure>> RouteOpener::reach(tcp::socket& socket, const RouteTo& to) {
  if (to.via) {
    // The proxy opens the route, signing in to it as the REST calls do; a proxy that sends
    // interim answers gets the hand-written CONNECT, which reads past them.
    const std::string target =
        (to.host.find(':') != std::string::npos ? "[" + to.host + "]" : to.host) + ":" + to.port;
    auto through = co_await route_.open(socket, *to.via, target, to.proxyLimit);
    if (!through && route_.answeredInterim() && !cancelled_) {
      proxy::ConnectReply reply;
      through = co_await connectDirectlyThrough(connector_, socket, *to.via, target, reply);
    }
    if (!through) co_return RouteFailure{RouteFailure::Step::proxy, {}, through.error().msg};
  } else {
    auto ec = co_await connector_.connect(socket, to.host, to.port, to.remembered);
    if (ec) co_return RouteFailure{RouteFailure::Step::connect, ec, {}};
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

}  // namespace qz::tunnel
