#pragma once
// URL text helpers shared by the tunnel, the listings and the MCP tools.

#include <map>
#include <string>
#include <string_view>

namespace qz {

// Percent-encodes a URL path: letters, digits and - . _ ~ $ & + , / : ; = @ stay; every
// other byte becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);
// Query-component encoding: letters, digits and - . _ ~ stay, space becomes +, every other
// byte %XX (upper-case hex).
std::string escapeQueryComponent(std::string_view s);
// key=value pairs joined by "&", keys in byte order, both sides query-component encoded.
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

}  // namespace qz
