#pragma once
// The judging of the service's answer to the tunnel's opening handshake, apart from the
// connection it arrives on.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qz::tunnel {

using HandshakeResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The error for a handshake that the service at server answered with something other than an
// upgrade; endpoint is the one asked for (empty: the account's first).
Error refusal(std::string_view server, std::string_view endpoint, const HandshakeResponse& res);

// An answer to the opening handshake that is an upgrade to a WebSocket, for this request's
// key, with nothing added that the request did not ask for.
bool upgraded(const HandshakeResponse& res, const std::string& key);

}  // namespace qz::tunnel
