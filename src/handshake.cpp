/*
 * Writes the HTTP request that asks for a WebSocket, judges the answer, and turns a refused
 * handshake or an ended session into an error the user can act on. Nothing here touches the
 * connection: callers pass in the parsed response or the peer's close. The key sent in the request
 * must be kept, since the answer is checked against it.
 */
#include "handshake.hpp"

#include <boost/beast/http/field.hpp>

#include "api.hpp"
#include "json.hpp"
#include "proxy.hpp"
#include "safe.hpp"
#include "text.hpp"
#include "ws_frame.hpp"

namespace qz::tunnel {

namespace http = boost::beast::http;

namespace {

// Gives "502 Bad Gateway", or just "502" when the answer carries no reason phrase.
std::string statusText(const HandshakeResponse& res) {
  std::string reason(res.reason());
  return std::to_string(res.result_int()) + (reason.empty() ? "" : " " + reason);
}

}  // namespace

HandshakeRequest upgradeRequest(std::string_view target, std::string_view host,
                                std::string_view key, std::string_view token) {
  // 11 is Beast's way of writing HTTP/1.1, the lowest version that allows an upgrade.
  HandshakeRequest req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::authorization, "Bearer " + std::string(token));
  req.set("X-Device-Name", deviceName());
  req.set(http::field::user_agent, userAgent());
  return req;
}

Error refusal(std::string_view server, std::string_view endpoint, const HandshakeResponse& res) {
  const std::string& body = res.body();
  switch (res.result_int()) {
    case 401:
      return authError(unauthorized(body)).error();
    case 403: {
      // Stays empty when the body is not a JSON object, and the general sentence below then takes
      // its place.
      std::string text;
      if (auto v = json::parse(body); v && v->is_object()) {
        json::Reader(*v, "refusal").field("error", text);
      }
      if (text.empty()) text = "the server refused to forward this endpoint";
      return refusedError(safe(text).str()).error();
    }
    case 404:
      return authError("no endpoint named " + quote(endpoint) + ". See: qz endpoints").error();
    default:
      // The address is shown to the user, so a password in it must not be.
      return fail("can't connect to " + redactPassword(server) +
                  ": the WebSocket handshake was answered " + statusText(res))
          .error();
  }
}

// The token headers match in any case, but the accept value must match exactly. Extensions and
// subprotocols must be absent because upgradeRequest() offers none.
bool upgraded(const HandshakeResponse& res, const std::string& key) {
  // A comma-separated header holding the token, in any case.
  auto has = [&](http::field f, std::string_view want) {
    std::string_view rest = res[f];
    while (!rest.empty()) {
      // "keep-alive, Upgrade" is tried as "keep-alive", then as "Upgrade" once the space is
      // trimmed.
      size_t comma = rest.find(',');
      if (equalFold(trimSpace(rest.substr(0, comma)), want)) return true;
      // Without the npos test, comma + 1 would wrap to 0 and the last item would be tried forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  };
  return has(http::field::upgrade, "websocket") && has(http::field::connection, "upgrade") &&
         res[http::field::sec_websocket_accept] == handshakeAccept(key) &&
         res[http::field::sec_websocket_extensions].empty() &&
         res[http::field::sec_websocket_protocol].empty();
}

Status sessionEnded(bool interrupted, const CloseFrame& peerClose) {
  // Checked first, so a user's interrupt wins even if a policy close has also arrived.
  if (interrupted) return {};
  if (peerClose.valid && peerClose.code == closeCode::policy) {
    return authError("disconnected by the server: " + safe(peerClose.reason) + " Run: qz login");
  }
  return fail("connection lost");
}

}  // namespace qz::tunnel
