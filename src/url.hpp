#pragma once
// URL text helpers shared by the tunnel, the listings and the MCP tools.

#include <map>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qz {

// Percent-encodes a URL path: letters, digits and - . _ ~ $ & + , / : ; = @ stay; every
// other byte becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);
// Query-component encoding: letters, digits and - . _ ~ stay, space becomes +, every other
// byte %XX (upper-case hex).
std::string escapeQueryComponent(std::string_view s);
// key=value pairs joined by "&", keys in byte order, both sides query-component encoded.
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

// An encoded absolute path with its "." and ".." segments resolved, so that it never climbs
// above "/": the path a server that resolves them would see. A segment is a dot segment also
// when written "%2e" (any case), and "%2F", "\\" and "%5C" separate segments like "/",
// since many servers decode or translate them before they resolve the path. Everything else
// (escapes, empty segments, a trailing "/") stays as it was; a path that needs nothing comes
// back as it is.
std::string removeDotSegments(std::string_view path);

// Where a WebSocket is, taken from its ws://, wss://, http:// or https:// address.
struct WebSocketURL {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // the Host header: as written in the address
  std::string target;     // path and query
};
// The scheme is any case; user information is dropped; the port is the scheme's unless given.
Result<WebSocketURL> parseWebSocketURL(std::string_view url);

}  // namespace qz
