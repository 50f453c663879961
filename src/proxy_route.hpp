#pragma once
// The tunnel's way through a proxy: libcurl reaches the proxy, signs in to it as the REST calls
// do and has it open the route to the service, then hands over the connected socket, which
// carries the tunnel's own TLS and WebSocket from there on.

#include <chrono>
#include <memory>
#include <string>

#include "proxy.hpp"
#include "proxy_answer.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// Whether the tunnel can go through a proxy of this scheme, and why not when it cannot.
Status tunnelCarriedBy(const proxy::Proxy& via);

// One route through a proxy at a time; cancel() from another task ends it.
class ProxyRoute {
 public:
  ProxyRoute() = default;
  ~ProxyRoute();
  ProxyRoute(const ProxyRoute&) = delete;
  ProxyRoute& operator=(const ProxyRoute&) = delete;

  // Opens socket to target ("host:port") through via within limit. libcurl blocks, so it runs
  // on a thread of its own while the caller's event loop goes on. A failure names the proxy
  // with its credentials masked; a refusal is worded as the proxy's, never the service's.
  Task<Status> open(tcp::socket& socket, const proxy::Proxy& via, const std::string& target,
                    std::chrono::milliseconds limit);

  // Ends the attempt under way promptly: open then fails.
  void cancel();

  // What the proxy answered to the last open's CONNECT.
  const proxy::ConnectReply& reply() const { return reply_; }

  // Whether the last open failed on an interim (1xx) answer to the CONNECT, which libcurl
  // takes for a refusal: such a proxy gets the hand-written CONNECT instead.
  bool answeredInterim() const { return reply_.status >= 100 && reply_.status <= 199; }

 private:
  struct Attempt;
  std::shared_ptr<Attempt> attempt_;
  bool cancelled_ = false;
  proxy::ConnectReply reply_;
};

}  // namespace qz::tunnel
