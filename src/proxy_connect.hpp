#pragma once
// The tunnel's own CONNECT through an HTTP proxy, for a proxy whose interim (1xx) answers
// libcurl's CONNECT takes for refusals.

#include <string>

#include "connect.hpp"
#include "proxy.hpp"
#include "proxy_answer.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// Asks the proxy at the other end of socket for a tunnel to target ("host:port"), with Basic
// credentials when the proxy's URL holds some. No error once the proxy answered 2xx (after any
// interim 1xx answers): the socket then carries the tunnel. A refusal is an error worded as
// the proxy's, never the service's, and its status and schemes are left in reply.
Task<Status> connectThrough(tcp::socket& socket, const proxy::Proxy& via, const std::string& target,
                            proxy::ConnectReply& reply);

// Connects socket to the proxy via, then asks it as connectThrough does.
Task<Status> connectDirectlyThrough(Connector& connector, tcp::socket& socket,
                                    const proxy::Proxy& via, const std::string& target,
                                    proxy::ConnectReply& reply);

}  // namespace qz::tunnel
