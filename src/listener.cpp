/*
 * Turns the settings of a listen run and the messages of the tunnel into plain values: local URLs,
 * the tunnel address, waits, and the console or JSON line of a delivery. A webhook's escaped path
 * has its dot segments resolved in the same way for the local request, the console line and the
 * JSON line, so the three agree. Liveness keeps its state between calls: heard records a sign of
 * life, check decides what to do about silence, and nextCheck says when to call check again.
 * Values from the command line go through forwardHost and normalizePath first, because the URL
 * builders rely on the forms these return.
 */
#include "listener.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>

#include "api.hpp"
#include "color.hpp"
#include "json.hpp"
#include "local_time.hpp"
#include "proxy.hpp"
#include "safe.hpp"
#include "text.hpp"
#include "timestamp.hpp"
#include "url.hpp"

namespace qz {

namespace {

// A positive decimal number in the environment, or nothing.
std::optional<long long> envPositive(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // end stops at the first character strtoll could not use, so "250ms" is refused as a whole
  // instead of being read as 250.
  if (*end != '\0' || n <= 0) return std::nullopt;
  return n;
}

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds def) {
  auto n = envPositive(name);
  return n ? std::chrono::milliseconds(*n) : def;
}

// Pads text with spaces to at least width code points.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  // Text already wider than the column is appended whole, since the loop then adds nothing.
  out += text;
  for (size_t n = runeCount(text); n < width; ++n) out += ' ';
}

}  // namespace

// The set compares bytes, so names must be spelled as canonicalHeaderKey returns them: "Te", not
// "TE". std::less<> lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>> hopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
    "Te",         "Trailer",    "Upgrade",          "Content-Length",
    "Host",
};

TunnelLimits tunnelLimitsFromEnv() {
  TunnelLimits l;
  // Each field is passed as its own fallback, so a missing or refused variable leaves the default
  // in place.
  l.dial = envMillis("QZ_TEST_DIAL_TIMEOUT_MS", l.dial);
  l.write = envMillis("QZ_TEST_WRITE_TIMEOUT_MS", l.write);
  l.exchange = envMillis("QZ_TEST_EXCHANGE_TIMEOUT_MS", l.exchange);
  l.ping = envMillis("QZ_TEST_PING_INTERVAL_MS", l.ping);
  l.pongWait = envMillis("QZ_TEST_PONG_TIMEOUT_MS", l.pongWait);
  if (auto n = envPositive("QZ_TEST_OUTPUT_BUFFER_BYTES")) l.output = static_cast<size_t>(*n);
  return l;
}

// Starting with lastHeard_ at now gives a new session a full quiet interval before its first ping.
// The clocks have different epochs, so their gap means nothing by itself; it is kept for the first
// check to compare with.
Liveness::Liveness(std::chrono::milliseconds interval, std::chrono::milliseconds wait,
                   Steady::time_point now, Wall::time_point wall)
    : interval_(interval),
      wait_(wait),
      lastHeard_(now),
      wallAhead_(wall.time_since_epoch() -
                 std::chrono::duration_cast<Wall::duration>(now.time_since_epoch())) {}

Liveness::Action Liveness::check(Steady::time_point now, Wall::time_point wall) {
  const Wall::duration ahead =
      wall.time_since_epoch() - std::chrono::duration_cast<Wall::duration>(now.time_since_epoch());
  // The gap is compared with the one at the previous check, not at the start, so small clock
  // corrections spread over many checks do not add up to a sleep.
  const bool slept = ahead - wallAhead_ > interval_;
  // Stored before any return, so that one sleep is seen by one check only.
  wallAhead_ = ahead;
  if (pinged_) {
    // Something heard at the very instant of the ping counts as an answer, as the comparison is
    // strict. While nothing is heard, pinged_ stays set and no second ping goes out.
    if (lastHeard_ < *pinged_) return now - *pinged_ >= wait_ ? Action::dead : Action::none;
    // The ping was answered. Control goes on below, so the same check can start a new ping if
    // silence or a sleep calls for one.
    pinged_.reset();
  }
  if (!slept && now - lastHeard_ < interval_) return Action::none;
  pinged_ = now;
  return Action::ping;
}

Liveness::Steady::time_point Liveness::nextCheck(Steady::time_point now) const {
  Steady::time_point due = lastHeard_ + interval_;
  // An answered ping may still be set here, because only check clears it; hence the same
  // comparison with lastHeard_ as there.
  if (pinged_ && lastHeard_ < *pinged_) due = *pinged_ + wait_;
  // The outer max turns a due time that has already passed into "now".
  return std::max(std::min(due, now + checkEvery), now);
}

std::string Listener::hostPort() const {
  // Without brackets the colons of "::1" would run into the one before the port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Listener::origin() const {
  return (https ? "https://" : "http://") + hostPort();
}

std::string deliveredPath(const proto::Message& req) {
  return removeDotSegments(req.EscapedPath());
}

namespace {

// The decoded path for the delivery line: as the service decoded it, unless dot segments
// were resolved on the way.
std::string shownPath(const proto::Message& req) {
  std::string escaped = req.EscapedPath();
  std::string delivered = removeDotSegments(escaped);
  // req.Path still holds the dot segments, so after a change the text has to be decoded from the
  // resolved path.
  return delivered == escaped ? req.Path : proxy::percentDecode(delivered);
}

}  // namespace

std::string Listener::requestTarget(std::string_view forwardPath, const proto::Message& req) const {
  std::string escaped = deliveredPath(req);
  // Under forward path "/f" a bare "/" is dropped, giving "/f" and not "/f/". Without a forward
  // path it stays, so the target is never empty.
  if (!forwardPath.empty() && escaped == "/") escaped.clear();
  std::string t = escapePath(forwardPath);
  t += escaped;
  if (!req.Query.empty()) {
    t += '?';
    // The query goes on exactly as received; escaping it again would change what the local server
    // reads.
    t += req.Query;
  }
  return t;
}

std::string Listener::target(std::string_view forwardPath, const proto::Message& req) const {
  return origin() + requestTarget(forwardPath, req);
}

std::string Listener::wsURL() const {
  std::string url = c.server;
  if (startsWith(url, "https://")) {
    url = "wss://" + url.substr(8);
  } else if (startsWith(url, "http://")) {
    url = "ws://" + url.substr(7);
  }
  url += "/api/cli/connect?";
  if (!endpoint.empty()) url += "endpoint=" + escapeQueryComponent(endpoint);
  return url;
}

bool isHostText(std::string_view h) {
  return !h.empty() && std::none_of(h.begin(), h.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // unsigned, they are accepted, so UTF-8 names get through.
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f ||
           std::string_view("/?#@[]\\").find(ch) != std::string_view::npos;
  });
}

Result<std::string> forwardHost(std::string_view value) {
  std::string_view bare = value;
  // One pair of brackets is removed, and only if something is between them: "[]" keeps its
  // brackets and is refused by isHostText below.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // Only hex digits, colons and dots go to the address parser: some accept a port or brackets.
  if (bare.find(':') != std::string_view::npos &&
      bare.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(bare), ec);
    // Returned without brackets because hostPort adds them itself.
    if (!ec) return std::string(bare);
  }

  const std::string refused = "--host " + quote(value) + " is not a host name";
  if (value.find("://") != std::string_view::npos) {
    return fail(refused + ": leave out the scheme (--https forwards over HTTPS)");
  }
  if (value.find_first_of("/?#") != std::string_view::npos) {
    return fail(refused + ": give the path with --path");
  }
  if (value.find(':') != std::string_view::npos) {
    return fail(refused + ": give the port as qz listen's argument");
  }
  if (!isHostText(value)) return fail(refused);
  return std::string(value);
}

std::string normalizePath(std::string_view path) {
  std::string_view t = trimSpace(path);
  if (t.empty()) return "";
  // Only slashes at the end are removed afterwards, so "a//b" becomes "/a//b", and "/" shrinks to
  // the empty string.
  std::string out = t[0] == '/' ? std::string(t) : "/" + std::string(t);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool isHopHeader(std::string_view name) {
  // The name is put in canonical form here, so callers may pass any letter case.
  return hopHeaders.contains(canonicalHeaderKey(name));
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay) {
  constexpr std::chrono::nanoseconds floor = std::chrono::milliseconds(100);
  // Also keeps the range below valid: a delay of 0 would ask for a draw from 0 to -1.
  if (delay <= std::chrono::nanoseconds::zero()) return floor;
  static std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(0, delay.count() - 1);
  // Draws under the floor are raised to it, not drawn again, so with a delay of 1 s about a tenth
  // of the waits are exactly 100 ms.
  return std::max(std::chrono::nanoseconds(draw(random)), floor);
}

std::string formatWait(std::chrono::nanoseconds wait) {
  constexpr int64_t step = 100'000'000;  // 100 ms in nanoseconds
  int64_t ns = wait.count();
  // Integer division cuts towards zero, so half a step is added first and negative values are
  // mirrored. 1290 ms gives (1290 + 50) / 100 = 13 tenths, printed as "1.3s".
  int64_t tenths = ns >= 0 ? (ns + step / 2) / step : -((-ns + step / 2) / step);
  if (tenths < 10 && tenths > -10) return std::to_string(tenths * 100) + "ms";
  std::string out = std::to_string(tenths / 10);
  // The sign is already in the whole part; the remainder of a negative number is negative too and
  // would print a second one.
  if (tenths % 10 != 0) out += "." + std::to_string(std::abs(tenths % 10));
  return out + "s";
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  // "ms" before "s", "m" and "h": the longest name that ends the text wins.
  static constexpr Unit units[] = {
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  const Unit* unit = nullptr;
  for (const Unit& u : units) {
    if (text.ends_with(u.name)) {
      unit = &u;
      break;
    }
  }
  if (!unit) return std::nullopt;
  std::string_view number = text.substr(0, text.size() - unit->name.size());
  const size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
  auto digitsOnly = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (whole.empty() || !digitsOnly(whole) || !digitsOnly(fraction)) return std::nullopt;
  // digitsOnly accepts empty text, so "1.s" has to be refused separately.
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  // About 290 years in nanoseconds fit: beyond a few million hours is refused, not wrapped.
  constexpr int64_t maxNs = std::numeric_limits<int64_t>::max();
  int64_t ns = 0;
  for (char ch : whole) {
    const int64_t digit = ch - '0';
    // ns still counts whole units here, and the test runs before the digit is added. For hours the
    // limit is 2562047: after 256204, a 7 gives (2562047 - 7) / 10 = 256204 and passes, while an 8
    // gives 256203 and is refused. The multiplication after the loop therefore cannot overflow.
    if (ns > (maxNs / unit->ns - digit) / 10) return std::nullopt;
    ns = ns * 10 + digit;
  }
  ns *= unit->ns;
  int64_t scale = unit->ns;
  for (char ch : fraction) {
    // Each fraction digit is worth a tenth of the one before. "0.25h" adds 2 × 360 s and 5 × 36 s,
    // which makes 900 s.
    scale /= 10;
    if (scale == 0) break;  // finer than a nanosecond
    if (ns > maxNs - (ch - '0') * scale) return std::nullopt;
    ns += (ch - '0') * scale;
  }
  if (ns == 0) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

std::string formatMS(int64_t ms) {
  return ms <= 0 ? "<1 ms" : std::to_string(ms) + " ms";
}

bool shouldLog(bool quiet, const proto::Message& resp) {
  return !quiet || !resp.Error.empty() || resp.Status >= 400;
}

std::string deliveryLine(const proto::Message& req, const proto::Message& resp,
                         std::string_view clock) {
  std::string line = dim(clock);
  line += "  ";
  // Text goes through safe before it is padded, so the width counts the characters really printed.
  appendPadded(line, safe(req.Method), 6);
  line += ' ';
  if (req.Event.empty()) {
    appendPadded(line, safe(shownPath(req)), 36);
  } else {
    appendPadded(line, safe(req.Event), 36);
  }
  line += ' ';
  if (!resp.Error.empty()) {
    line += red("error") + "  " + safe(resp.Error);
  } else {
    std::string status = std::to_string(resp.Status);
    // Below 300 is green, 300 to 499 yellow, and 500 and above red.
    line += resp.Status < 300 ? green(status) : resp.Status < 500 ? yellow(status) : red(status);
    line += "  " + dim(formatMS(resp.DurationMS));
  }
  if (req.ReplayID != 0) line += dim(" replay");
  line += '\n';
  return line;
}

std::string clockNow() {
  // Through the platform's reentrant local time, which need not look at the time zone file
  // again on every call.
  const int64_t now = std::time(nullptr);
  const int64_t day = 24 * 3600;
  // The remainder of a negative number is negative, so a day is added and the remainder taken
  // again: -3600 becomes 82800, which is 23:00:00.
  const int64_t second = ((now + platform::localUTCOffset(now)) % day + day) % day;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return buf;
}

}  // namespace qz

namespace qz {

std::string deliveryJSON(const proto::Message& req, const proto::Message& resp,
                         std::string_view time) {
  auto textOrNull = [](std::string_view s) {
    return s.empty() ? json::Value(nullptr) : json::Value(s);
  };
  std::string path = deliveredPath(req);
  if (!req.Query.empty()) path += "?" + req.Query;
  json::Object o;
  o["time"] = time;
  o["id"] = req.ID;
  o["replay_id"] = req.ReplayID != 0 ? json::Value(req.ReplayID) : json::Value(nullptr);
  // An empty method is written as GET, so the field always holds text.
  o["method"] = req.Method.empty() ? std::string_view("GET") : std::string_view(req.Method);
  o["path"] = path;
  o["event"] = textOrNull(req.Event);
  // A status is written only for an exchange without an error; a Status of 0 means none and
  // becomes null.
  o["status"] =
      resp.Error.empty() && resp.Status != 0 ? json::Value(resp.Status) : json::Value(nullptr);
  o["duration_ms"] = resp.DurationMS;
  o["error"] = textOrNull(resp.Error);
  return json::write(o) + "\n";
}

std::string timeNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return formatRFC3339Millis(
      localTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

}  // namespace qz
