#pragma once
// Which proxy a connection to the service goes through: one decision for the REST calls, the
// downloads and the tunnel, so that they never disagree. The proxy variables decide
// (HTTPS_PROXY, http_proxy, ALL_PROXY, NO_PROXY, as curl reads them); when none is set, the
// system's settings do (Windows: the current user's proxy settings).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace qz {

// A URL, or a message that holds URLs, as it may be shown: the user information of every URL
// in it (a password, or a user name alone, which may be a key) masked whole
// ("http://***@host/"), and control characters escaped. Every server and proxy URL that
// reaches a message goes through it, libcurl's texts that may hold one too.
std::string redactPassword(std::string_view text);

}  // namespace qz

namespace qz::proxy {

// A proxy to go through.
struct Proxy {
  std::string scheme;    // lower case: "http" (also when the setting names none), "https", ...
  std::string host;      // without brackets
  std::string port;      // decimal, always present
  std::string userinfo;  // "user:password" as written in the URL (percent-encoded); may be empty
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string source;    // where it came from: a variable's name, or "the system settings"

  bool hasCredentials() const { return !userinfo.empty(); }
  // scheme://[userinfo@]host:port.
  std::string url() const;
  // scheme://host:port, for libcurl, which is given the credentials apart: a password may
  // hold a "/" or "#" that its URL parser would cut it at.
  std::string address() const;
  // The same with the password masked, for every message.
  std::string shown() const;
};

// Reads a proxy setting: "[scheme://][user[:password]@]host[:port][/]". Without a scheme the
// proxy is an http one; without a port, the port is curl's default for the scheme (1080, or
// 443 for https), or defaultPort when given (the system settings' own default, 80).
Result<Proxy> parse(std::string_view setting, std::string_view defaultPort = {});

// Whether host (as in a URL; an IPv6 address with or without its brackets) is in a NO_PROXY
// list, by curl's rules: entries separated by commas or blanks; "*" as the whole list matches
// every host; a name matches itself and its subdomains, with or without a leading "." (or
// "*."), ignoring case and a trailing "."; an IP address matches an address entry, exactly or
// within its CIDR prefix ("10.0.0.0/8", "fd00::/8"; a prefix longer than the address matches
// nothing). An IPv4 host in any form a URL may write it ("127.1", "0x7f.0.0.1") is its
// address. A name never matches an address, and an entry with a port matches nothing (curl
// compares host names only).
bool noProxyMatches(std::string_view list, std::string_view host);

// The proxy that the system's proxy list names for a scheme: "host:port" for every scheme,
// or per scheme ("http=h1:80;https=h2:443"); an empty result when none applies.
std::string systemProxyFor(std::string_view list, std::string_view scheme);
// Whether the system's bypass list sends host:port direct: entries separated by ";", "," or
// blanks, "*" wildcards, an optional scheme and port; "<local>" for names without a dot.
// Loopback (localhost, 127.*, ::1) always goes direct unless the list holds "<-loopback>".
bool systemBypassed(std::string_view list, std::string_view host, std::string_view port);

// The environment the decision reads; getenv by default (tests pass their own).
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a connection to url (http, https, ws or wss; ws goes as http, wss as https),
// or nothing for a direct one. An error when the setting that applies is not a proxy URL.
Result<std::optional<Proxy>> forURL(std::string_view url);
Result<std::optional<Proxy>> forURL(std::string_view url, const Lookup& env, bool useSystem);

// "host:port" of a URL as a CONNECT request names it (brackets around an IPv6 address; the
// scheme's default port when it has none); empty when url has no host.
std::string connectTarget(std::string_view url);

// The messages of a proxy's refusal to open a tunnel to target ("host:port"), shared by the
// REST client and the tunnel. schemes: what its Proxy-Authenticate headers asked for.
std::string authRequired(const Proxy& p, const std::vector<std::string>& schemes);
std::string refused(const Proxy& p, std::string_view target, std::string_view status);

// The authentication scheme names of Proxy-Authenticate values ("Basic realm=x, NTLM" ->
// Basic, NTLM), each once, in order.
std::vector<std::string> challengeSchemes(const std::vector<std::string>& values);

// Percent-decodes a URL component; invalid escapes stay as they are.
std::string percentDecode(std::string_view s);
// The Basic credentials of a proxy: base64 of "user:password".
std::string basicCredentials(const Proxy& p);

}  // namespace qz::proxy
