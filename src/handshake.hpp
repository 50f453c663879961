#pragma once
// The tunnel's opening handshake apart from the connection it goes over (the request, and
// the judging of the service's answer), and what the way a session ended means for the run.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "ws_frame.hpp"

namespace qz::tunnel {

using HandshakeRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using HandshakeResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The request that opens the tunnel: an upgrade of target (path and query) at host (the Host
// header, the authority as the address writes it) to a WebSocket for key, signed in with
// token and naming this device.
HandshakeRequest upgradeRequest(std::string_view target, std::string_view host,
                                std::string_view key, std::string_view token);

// The error for a handshake that the service at server answered with something other than an
// upgrade; endpoint is the one asked for (empty: the account's first).
Error refusal(std::string_view server, std::string_view endpoint, const HandshakeResponse& res);

// An answer to the opening handshake that is an upgrade to a WebSocket, for this request's
// key, with nothing added that the request did not ask for.
bool upgraded(const HandshakeResponse& res, const std::string& key);

// How a session that dialled ended: no error when the user interrupted it; an auth error when
// the service closed it for policy (the token went); otherwise a lost connection, which the run
// answers by dialling again. peerClose is the service's close (invalid: none came).
Status sessionEnded(bool interrupted, const CloseFrame& peerClose);

}  // namespace qz::tunnel
