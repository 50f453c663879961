#include "proxy.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "base64.hpp"
#include "json.hpp"
#include "safe.hpp"
#include "system_proxy.hpp"
#include "text.hpp"

namespace qz {

std::string redactPassword(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", done)) {
    size_t start = sep + 3;
    // A URL in a message runs to a quote, a line break or the next URL. Its user information
    // ends at its last "@": a password may hold an unencoded "/", "?", "#" or blank.
    size_t end = std::min(text.find_first_of("\"'\r\n", start), text.find("://", start));
    if (end == std::string_view::npos) end = text.size();
    out += text.substr(done, start - done);
    done = start;
    if (auto at = text.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
      out += "***";
      done = start + at;
    }
  }
  out += text.substr(done);
  return safe(out).str();
}

}  // namespace qz

namespace qz::proxy {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" or "[v6][:port]"; false when it is malformed.
bool splitHostPort(std::string_view authority, std::string& host, std::string& port) {
  if (startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? "" : std::string(after.substr(1));
  } else {
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
    if (host.find(':') != std::string::npos) return false;  // IPv6 needs its brackets
  }
  // A bracket left in the host would make its URL unreadable.
  if (host.find_first_of("[]") != std::string::npos) return false;
  return !host.empty() && (port.empty() || allDigits(port));
}

std::string withBrackets(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// An IP address as bytes (4 or 16), or nothing when text is not one.
std::optional<std::vector<uint8_t>> parseIPv4(std::string_view text) {
  std::vector<uint8_t> out;
  while (out.size() < 4) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (!allDigits(part) || part.size() > 3) return std::nullopt;
    int v = std::atoi(std::string(part).c_str());
    if (v > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
    if (out.size() < 4) {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> parseIPv6(std::string_view text) {
  std::vector<uint8_t> head, tail;
  bool gap = false;
  auto* part = &head;
  if (startsWith(text, "::")) {
    gap = true;
    part = &tail;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (group.find('.') != std::string_view::npos && colon == std::string_view::npos) {
      auto v4 = parseIPv4(group);
      if (!v4) return std::nullopt;
      part->insert(part->end(), v4->begin(), v4->end());
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : group) {
      c = lower(c);
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    part->push_back(static_cast<uint8_t>(v >> 8));
    part->push_back(static_cast<uint8_t>(v & 0xff));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (startsWith(text, ":")) {
      if (gap) return std::nullopt;
      gap = true;
      part = &tail;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  size_t n = head.size() + tail.size();
  if (n > 16 || (!gap && n != 16) || (gap && n == 16)) return std::nullopt;
  head.resize(16 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Whether addr lies in network/bits (bits 0: the whole address, as curl has it).
bool inNetwork(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& network, int bits) {
  if (addr.size() != network.size()) return false;
  int total = static_cast<int>(addr.size()) * 8;
  if (bits > total) return false;  // a prefix longer than the address matches nothing
  if (bits <= 0) bits = total;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((addr[i / 8] & mask) != (network[i / 8] & mask)) return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return v4;
  return parseIPv6(text);
}

// An IPv4 address in any form a URL's host may take, as curl reads it there: one to four
// parts, each decimal, octal after a leading "0" or hexadecimal after "0x", the last filling
// the bits that remain ("127.1", "2130706433", "0x7f.0.0.1").
std::optional<std::vector<uint8_t>> parseHostIPv4(std::string_view text) {
  uint64_t parts[4] = {};
  size_t n = 0;
  for (;;) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    unsigned base = 10;
    if (text.size() > 1 && text[0] == '0' && lower(text[1]) == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else if (text[0] == '0') {
      base = 8;
    }
    uint64_t value = 0;
    size_t used = 0;
    for (; used < text.size(); ++used) {
      char c = lower(text[used]);
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                          : 99;
      if (d >= base) break;
      value = value * base + d;
      if (value > 0xffffffffu) return std::nullopt;
    }
    if (used == 0) return std::nullopt;  // "0x" with no digit after it
    text.remove_prefix(used);
    parts[n++] = value;
    if (text.empty()) break;
    if (text[0] != '.' || n == 4) return std::nullopt;
    text.remove_prefix(1);
  }
  // Every part but the last is one byte; the last takes the rest of the 32 bits.
  const int lastBits = 32 - 8 * static_cast<int>(n - 1);
  uint32_t addr = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  if (lastBits < 32 && parts[n - 1] >> lastBits != 0) return std::nullopt;
  addr |= static_cast<uint32_t>(parts[n - 1]);
  return std::vector<uint8_t>{uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8),
                              uint8_t(addr)};
}

// The prefix length after an entry's "/": its leading digits (as atoi reads them), or -1
// when there are none; a number too large for an int counts as too long for any address.
int prefixBits(std::string_view text) {
  int bits = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int>::max();
  return end == text.data() ? -1 : bits;
}

// The pieces of a URL the decision needs.
struct Target {
  std::string scheme;  // http or https
  std::string host;    // lower case, without brackets
  std::string port;
};

Result<Target> parseTarget(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not a URL: " + quote(url));
  Target t;
  t.scheme = lowered(url.substr(0, sep));
  if (t.scheme == "ws") t.scheme = "http";
  if (t.scheme == "wss") t.scheme = "https";
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!splitHostPort(authority, t.host, t.port)) return fail("no host in " + quote(url));
  t.host = lowered(t.host);
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

std::optional<std::string> getenvLookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A variable's value when it is set and not empty.
std::optional<std::string> setting(const Lookup& env, const char* name) {
  auto v = env(name);
  if (!v || trimSpace(*v).empty()) return std::nullopt;
  return std::string(trimSpace(*v));
}

// Whether s matches pattern, where "*" matches any run of characters (case folded).
bool globMatch(std::string_view pattern, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(s[i])) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isLoopback(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  return inNetwork(*ip, *parseIPv6("::1"), 128);
}

// Decisions taken from the system's settings, by scheme://host:port: a configuration script
// is run once per origin, not once per request.
std::mutex systemCacheMutex;
std::map<std::string, std::optional<Proxy>> systemCache;

Result<std::optional<Proxy>> fromSystem(const Target& t) {
  const std::string key = t.scheme + "://" + withBrackets(t.host) + ":" + t.port;
  {
    std::lock_guard lock(systemCacheMutex);
    if (auto it = systemCache.find(key); it != systemCache.end()) return it->second;
  }
  std::optional<Proxy> decided;
  if (auto sys = platform::systemProxy(key + "/")) {
    std::string chosen = systemProxyFor(sys->proxy, t.scheme);
    if (!chosen.empty() && !systemBypassed(sys->bypass, t.host, t.port)) {
      auto p = parse(chosen, "80");
      if (!p) return fail("the system's proxy setting: " + p.error().msg);
      p->source = "the system settings";
      decided = std::move(*p);
    }
  }
  std::lock_guard lock(systemCacheMutex);
  systemCache[key] = decided;
  return decided;
}

}  // namespace

std::string Proxy::url() const {
  return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + withBrackets(host) + ":" +
         port;
}

std::string Proxy::address() const {
  return scheme + "://" + withBrackets(host) + ":" + port;
}

std::string Proxy::shown() const {
  return redactPassword(url());
}

std::string percentDecode(std::string_view s) {
  auto hexValue = [](char c) {
    c = lower(c);
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Proxy> parse(std::string_view setting, std::string_view defaultPort) {
  std::string_view text = trimSpace(setting);
  Proxy p;
  auto bad = [original = text](const std::string& why) {
    // A setting without a scheme is masked as the URL it stands for.
    bool schemed = original.find("://") != std::string_view::npos;
    std::string shown = schemed ? redactPassword(original)
                                : redactPassword("://" + std::string(original)).substr(3);
    return fail("not a proxy URL (" + why + "): " + quote(shown));
  };
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    p.scheme = lowered(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  } else {
    p.scheme = "http";
  }
  if (p.scheme.empty()) return bad("no scheme");
  // The user information ends at the last "@", before any "/", "?" or "#" is looked for: a
  // password may hold them unencoded, and a proxy's URL has no path that could hold an "@".
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(text.substr(0, at));
    auto colon = p.userinfo.find(':');
    p.user = percentDecode(std::string_view(p.userinfo).substr(0, colon));
    if (colon != std::string::npos) {
      p.password = percentDecode(std::string_view(p.userinfo).substr(colon + 1));
    }
    text.remove_prefix(at + 1);
  }
  if (auto end = text.find_first_of("/?#"); end != std::string_view::npos) {
    text = text.substr(0, end);
  }
  if (!splitHostPort(text, p.host, p.port)) return bad("no host and port");
  p.host = lowered(p.host);
  if (p.port.empty()) {
    p.port = !defaultPort.empty() ? std::string(defaultPort) : p.scheme == "https" ? "443" : "1080";
  }
  long port = std::atol(p.port.c_str());
  if (port < 1 || port > 65535) return bad("port out of range");
  return p;
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  if (list == "*") return true;  // with blanks around it, it is a name like any other
  const bool bracketed = startsWith(host, "[") && endsWith(host, "]");
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  auto ip = bracketed ? std::nullopt : parseHostIPv4(host);
  if (!ip) ip = parseIPv6(host);
  if (!ip && endsWith(host, ".")) host.remove_suffix(1);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view token = list.substr(i, end - i);
    i = end + 1;
    if (token.empty()) continue;
    if (ip) {
      auto slash = token.find('/');
      int bits = slash == std::string_view::npos ? 0 : prefixBits(token.substr(slash + 1));
      if (slash != std::string_view::npos && bits <= 0) continue;
      auto network = parseIP(token.substr(0, slash));
      if (network && inNetwork(*ip, *network, bits)) return true;
      continue;
    }
    if (endsWith(token, ".")) token.remove_suffix(1);
    if (startsWith(token, "*.")) token.remove_prefix(1);
    if (startsWith(token, ".")) token.remove_prefix(1);
    if (token.empty()) continue;
    if (token.size() == host.size()) {
      if (equalFold(token, host)) return true;
    } else if (token.size() < host.size()) {
      if (host[host.size() - token.size() - 1] == '.' &&
          equalFold(token, host.substr(host.size() - token.size()))) {
        return true;
      }
    }
  }
  return false;
}

std::string systemProxyFor(std::string_view list, std::string_view scheme) {
  std::string anyScheme;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of("; \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (anyScheme.empty()) anyScheme = std::string(entry);
    } else if (equalFold(entry.substr(0, eq), scheme) && eq + 1 < entry.size()) {
      return std::string(entry.substr(eq + 1));
    }
  }
  return anyScheme;
}

bool systemBypassed(std::string_view list, std::string_view host, std::string_view port) {
  bool loopbackDirect = true;
  bool bypassed = false;
  const std::string hostPort = withBrackets(std::string(host)) + ":" + std::string(port);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(";, \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (equalFold(entry, "<-loopback>")) {
      loopbackDirect = false;
      continue;
    }
    if (equalFold(entry, "<local>")) {
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) {
        bypassed = true;
      }
      continue;
    }
    if (auto sep = entry.find("://"); sep != std::string_view::npos) entry.remove_prefix(sep + 3);
    // An entry with a port names host:port; one without, the host on any port.
    bool withPort = false;
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      std::string_view after = entry.substr(colon + 1);
      withPort = (allDigits(after) || after == "*") &&
                 entry.substr(0, colon).find(':') == std::string_view::npos;
      if (startsWith(entry, "[")) withPort = entry.find("]:") != std::string_view::npos;
    }
    if (withPort ? globMatch(entry, hostPort)
                 : globMatch(entry, host) || globMatch(entry, withBrackets(std::string(host)))) {
      bypassed = true;
    }
  }
  return bypassed || (loopbackDirect && isLoopback(host));
}

Result<std::optional<Proxy>> forURL(std::string_view url) {
  return forURL(url, getenvLookup, true);
}

Result<std::optional<Proxy>> forURL(std::string_view url, const Lookup& env, bool useSystem) {
  auto t = parseTarget(url);
  if (!t) return fail(t.error());
  // The list as it is set: blanks around a "*" make it no wildcard.
  std::optional<std::string> noProxy = setting(env, "no_proxy") ? env("no_proxy") : std::nullopt;
  if (!noProxy && setting(env, "NO_PROXY")) noProxy = env("NO_PROXY");
  if (noProxy && noProxyMatches(*noProxy, t->host)) return std::nullopt;

  // As curl has it: an http server's proxy only from the lower-case variable, since a CGI
  // program finds the request's "Proxy:" header in HTTP_PROXY.
  std::vector<const char*> names;
  if (t->scheme == "https") {
    names = {"https_proxy", "HTTPS_PROXY"};
  } else if (t->scheme == "http") {
    names = {"http_proxy"};
  }
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const char* name : names) {
    if (auto v = setting(env, name)) {
      auto p = parse(*v);
      if (!p) return fail(std::string(name) + ": " + p.error().msg);
      p->source = name;
      return std::optional<Proxy>(std::move(*p));
    }
  }
  // Any proxy variable means the environment decides; otherwise the system does.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (setting(env, name)) return std::nullopt;
  }
  if (!useSystem) return std::nullopt;
  return fromSystem(*t);
}

std::string connectTarget(std::string_view url) {
  auto t = parseTarget(url);
  return t ? withBrackets(t->host) + ":" + t->port : std::string();
}

std::vector<std::string> challengeSchemes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    // A challenge starts with its scheme's token: at the start, or after a comma when the
    // token is not a parameter (followed by "=").
    size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && (value[i] == ' ' || value[i] == ',' || value[i] == '\t')) ++i;
      size_t end = value.find_first_of(" ,=\t", i);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(i, end - i);
      bool parameter = end < value.size() && value[end] == '=';
      if (!token.empty() && !parameter && std::find(out.begin(), out.end(), token) == out.end()) {
        out.push_back(token);
      }
      // Skip the rest of this challenge or parameter, quoted strings whole.
      i = end;
      while (i < value.size() && value[i] != ',') {
        if (value[i] == '"') {
          for (++i; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\') ++i;
          }
        }
        ++i;
      }
    }
  }
  return out;
}

std::string authRequired(const Proxy& p, const std::vector<std::string>& schemes) {
  std::string asked;
  for (const auto& s : schemes) asked += (asked.empty() ? "" : ", ") + s;
  if (asked.empty()) asked = "no scheme it named";
  if (p.hasCredentials()) {
    return "the proxy " + p.shown() + " refused the user and password in its URL (it asks for " +
           safe(asked) + ")";
  }
  return "the proxy " + p.shown() + " requires authentication (it asks for " + safe(asked) +
         "): put the user and password in its URL, as in " + p.scheme + "://user:password@" +
         withBrackets(p.host) + ":" + p.port;
}

std::string refused(const Proxy& p, std::string_view target, std::string_view status) {
  return "the proxy " + p.shown() + " refused to connect to " + std::string(target) + ": " +
         safe(status);
}

std::string basicCredentials(const Proxy& p) {
  return encodeBase64(p.user + ":" + p.password);
}

}  // namespace qz::proxy
