#include "url.hpp"

#include <array>
#include <vector>

#include "proxy.hpp"
#include "text.hpp"

namespace qz {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

using ByteSet = std::array<bool, 256>;

constexpr ByteSet unreservedWith(std::string_view extra) {
  ByteSet t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr ByteSet kPathKeeps = unreservedWith("$&+,/:;=@");
constexpr ByteSet kQueryKeeps = unreservedWith("");

// Copies s, percent-encoding every byte outside keep; spaceAsPlus writes a space as "+".
std::string percentEncode(std::string_view s, const ByteSet& keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (keep[b]) {
      out += ch;
    } else if (b == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) {
  return percentEncode(path, kPathKeeps, false);
}

std::string escapeQueryComponent(std::string_view s) {
  return percentEncode(s, kQueryKeeps, true);
}

std::string encodeQuery(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(key);
    out += '=';
    out += escapeQueryComponent(value);
  }
  return out;
}

namespace {

// The length of the separator at the start of s: "/" or "\\" (1), "%2F" or "%5C" (3), else 0.
size_t separatorAt(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '/' || s[0] == '\\') return 1;
  if (s.size() >= 3 && s[0] == '%' && (s[1] == '2' || s[1] == '5')) {
    char c = static_cast<char>(s[2] | 0x20);
    if ((s[1] == '2' && c == 'f') || (s[1] == '5' && c == 'c')) return 3;
  }
  return 0;
}

// How many dots a segment stands for: 1 for ".", 2 for "..", each dot also as "%2e"; 0 for
// any other segment. Parameters after a ";" do not count: servlet containers drop them before
// they resolve the path, so "..;x" climbs there too.
int dotsOf(std::string_view segment) {
  segment = segment.substr(0, segment.find(';'));
  int dots = 0;
  while (!segment.empty()) {
    if (segment[0] == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
               (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

std::string removeDotSegments(std::string_view path) {
  // Without a dot, plain or escaped, there is no dot segment: most paths need only this scan.
  const bool dotted = path.find('.') != std::string_view::npos ||
                      path.find("%2e") != std::string_view::npos ||
                      path.find("%2E") != std::string_view::npos;
  if (!dotted) return std::string(path);
  // Each segment with the separator before it, as it was written.
  struct Segment {
    std::string_view separator, text;
  };
  std::vector<Segment> kept;
  bool changed = false;
  bool endsInDirectory = false;  // the last segment went: the path ends with its separator
  size_t at = 0;
  while (at < path.size()) {
    size_t sep = separatorAt(path.substr(at));
    size_t start = at + sep;
    size_t end = start;
    while (end < path.size() && separatorAt(path.substr(end)) == 0) ++end;
    Segment s{path.substr(at, sep), path.substr(start, end - start)};
    at = end;
    int dots = sep > 0 || !kept.empty() ? dotsOf(s.text) : 0;
    if (dots == 0) {
      kept.push_back(s);
      endsInDirectory = false;
      continue;
    }
    changed = true;
    if (dots == 2 && !kept.empty()) kept.pop_back();
    endsInDirectory = at >= path.size();
  }
  if (!changed) return std::string(path);
  // The path still begins with "/", whichever separator the first segment kept had.
  if (!kept.empty() && !kept.front().separator.empty()) kept.front().separator = "/";
  std::string out;
  out.reserve(path.size());
  for (const Segment& s : kept) {
    out += s.separator;
    out += s.text;
  }
  if (out.empty() || endsInDirectory) out += '/';
  return out;
}

Result<WebSocketURL> parseWebSocketURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("malformed address " + quote(redactPassword(url)));
  std::string_view scheme = url.substr(0, sep);
  WebSocketURL a;
  if (equalFold(scheme, "wss") || equalFold(scheme, "https")) {
    a.tls = true;
  } else if (!equalFold(scheme, "ws") && !equalFold(scheme, "http")) {
    return fail("unexpected address scheme " + quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  a.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!a.target.empty() && a.target[0] == '?') a.target = "/" + a.target;
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  a.authority = std::string(authority);
  std::string_view host = authority, port;
  if (startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail("malformed host in " + quote(redactPassword(url)));
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (startsWith(after, ":")) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host in " + quote(url));
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

}  // namespace qz
