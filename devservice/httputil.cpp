// Small HTTP helpers of the service: answers, targets, query parameters, header lists.

#include <cstdio>
#include <ctime>

#include "impl.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

// The other answer helpers build on this one. The 11 means HTTP/1.1, and no-store keeps caches
// from reusing an answer after the service's state has changed.
Response textResponse(unsigned status, std::string body, std::string_view contentType) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills a local tm, so concurrent callers share no buffer.
  gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // Fixed English names keep the result independent of the locale. tm_year counts from 1900, so
  // 126 prints as 2026. The text is 29 characters long and fits the buffer.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

Response jsonResponse(unsigned status, const qz::json::Value& v) {
  return textResponse(status, qz::json::write(v), "application/json");
}

Response errorResponse(unsigned status, std::string_view msg, bool notInvited) {
  return textResponse(status, errorBody(msg, notInvited), "application/json");
}

std::string bearerToken(const Request& req) {
  std::string_view auth = req[http::field::authorization];
  // The scheme and its space take 7 characters and match in any case. A missing header, another
  // scheme or a bare "Bearer " all give an empty string.
  if (auth.size() > 7 && qz::equalFold(auth.substr(0, 7), "Bearer "))
    return std::string(auth.substr(7));
  return "";
}

// Splits at the first question mark only and decodes nothing: /a?b=1?c gives /a and b=1?c. Both /a
// and /a? give an empty query.
Target splitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so 100% and %zz come
    // back unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For %41 the digits give 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned
        // again, so %2541 becomes %41.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// Pairs are split before decoding, so an encoded %26 stays inside its value. The first match wins;
// a key without = gives an empty string, an absent key nullopt.
std::optional<std::string> queryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string name = percentDecode(pair.substr(0, eq), true);
    if (name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Keeps repeated headers as separate entries, in the order the request yields them.
HeaderList headerList(const Request& req) {
  HeaderList out;
  for (const auto& f : req.base()) {
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

qz::json::HeaderMap headerMap(const HeaderList& headers) {
  qz::json::HeaderMap out;
  // Values of a repeated name collect under one key in their original order.
  for (const auto& [n, v] : headers) out[n].push_back(v);
  return out;
}

std::expected<qz::json::Value, Response> jsonObjectBody(const Request& req) {
  // An empty body counts as {}, so control operations can be called without one.
  if (req.body().empty()) return qz::json::Object{};
  auto v = qz::json::parse(req.body());
  if (!v) return std::unexpected(errorResponse(400, "invalid JSON body: " + v.error().msg));
  if (!v->is_object()) return std::unexpected(errorResponse(400, "the body must be a JSON object"));
  return std::move(*v);
}

}  // namespace devservice
