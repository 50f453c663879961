#pragma once
// The tunnel's way through an HTTP proxy: a CONNECT request, whose answer comes before
// anything of the service's.

#include <string>

#include "proxy.hpp"
#include "tunnel.hpp"

namespace qz::tunnel {

// Asks the proxy at the other end of socket for a tunnel to target ("host:port"), with Basic
// credentials when the proxy's URL holds some. No error once the proxy answered 2xx (after any
// interim 1xx answers): the socket then carries the tunnel. A refusal is an error worded as
// the proxy's, never the service's.
Task<Status> connectThrough(tcp::socket& socket, const proxy::Proxy& via,
                            const std::string& target);

}  // namespace qz::tunnel
