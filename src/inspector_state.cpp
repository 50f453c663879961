#include "inspector_state.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "api.hpp"
#include "base64.hpp"
#include "json.hpp"
#include "listener.hpp"
#include "secret_headers.hpp"
#include "text.hpp"
#include "timestamp.hpp"

namespace qz::inspector {

namespace {

constexpr std::string_view maskedValue = "\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view jsonType = "application/json; charset=utf-8";

Headers headersOf(const json::HeaderMap& map) {
  Headers out;
  for (const auto& [name, values] : map) {
    for (const auto& v : values) out.push_back({name, v});
  }
  return out;
}

std::string_view contentTypeOf(const Headers& headers) {
  for (const auto& h : headers) {
    if (equalFold(h.name, "Content-Type")) return h.value;
  }
  return {};
}

std::string utcMillis(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  Timestamp t;
  t.unixSeconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  t.nanos = static_cast<int32_t>((ms - t.unixSeconds * 1000) * 1'000'000);
  return formatRFC3339Millis(t);
}

json::Value headersJSON(const Headers& headers, bool reveal) {
  json::Array out;
  for (const auto& h : headers) {
    const bool masked = !reveal && isSecretHeader(h.name);
    out.push_back(json::Object{{"name", h.name},
                               {"value", masked ? maskedValue : std::string_view(h.value)},
                               {"masked", masked}});
  }
  return out;
}

json::Value bodyJSON(const std::string& body, const Headers& headers) {
  json::Object o{{"size", body.size()}};
  if (validUTF8(body)) {
    o["text"] = body;
  } else {
    o["base64"] = encodeBase64(body);
  }
  o["contentType"] = contentTypeOf(headers);
  return o;
}

json::Object summaryObject(const Delivery& d) {
  return json::Object{{"seq", d.seq},
                      {"id", d.id},
                      {"replayId", d.replayId},
                      {"time", d.time},
                      {"method", d.method},
                      {"path", d.path},
                      {"query", d.query},
                      {"event", d.event},
                      {"status", d.status},
                      {"error", d.error},
                      {"durationMs", d.durationMs},
                      {"size", d.requestBody.size()}};
}

Reply jsonReply(int status, std::string body) {
  return Reply{status, std::string(jsonType), std::move(body), {}};
}

Reply noAccess(bool api) {
  if (api) return jsonReply(401, errorJSON(noAccessText));
  return Reply{401,
               "text/html; charset=utf-8",
               "<!doctype html><meta charset=\"utf-8\"><title>qz inspector</title><p>" +
                   std::string(noAccessText) + ".</p>\n",
               {}};
}

Routed ready(Reply r) {
  Routed out;
  out.reply = std::move(r);
  return out;
}

Routed notFound(bool api) {
  if (api) return ready(jsonReply(404, errorJSON("not found")));
  return ready(Reply{404, "text/plain; charset=utf-8", "not found\n", {}});
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component with its escapes undone and "+" as a space; a broken escape stays as is.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a query string.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (unescapeQuery(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool flagOn(std::string_view query, std::string_view key) {
  auto v = queryValue(query, key);
  return v && (*v == "1" || *v == "true");
}

}  // namespace

Delivery deliveryOf(const proto::Message& req, const proto::Message& resp,
                    std::chrono::system_clock::time_point at, size_t answerLimit) {
  Delivery d;
  d.id = req.ID;
  d.replayId = req.ReplayID;
  d.time = utcMillis(at);
  d.method = req.Method.empty() ? "GET" : req.Method;
  d.path = deliveredPath(req);
  d.query = req.Query;
  d.event = req.Event;
  d.error = resp.Error;
  d.status = resp.Error.empty() ? resp.Status : 0;
  d.durationMs = resp.DurationMS;
  d.requestHeaders = headersOf(req.Headers);
  d.requestBody = req.Body;
  d.answered = resp.Error.empty() && resp.Status != 0;
  if (d.answered) {
    d.answerHeaders = headersOf(resp.RespHeader);
    d.answerBody = resp.RespBody;
    d.truncated = resp.RespBody.size() >= answerLimit;
  }
  return d;
}

const Delivery& Ring::add(Delivery d) {
  d.seq = next_++;
  bytes_ += d.bytes();
  kept_.push_back(std::move(d));
  while (kept_.size() > 1 && (kept_.size() > maxCount_ || bytes_ > maxBytes_)) {
    bytes_ -= kept_.front().bytes();
    kept_.pop_front();
  }
  return kept_.back();
}

const Delivery* Ring::find(int64_t seq) const {
  if (kept_.empty() || seq < kept_.front().seq || seq > kept_.back().seq) return nullptr;
  // Numbers are consecutive: the place follows from the first.
  return &kept_[static_cast<size_t>(seq - kept_.front().seq)];
}

std::string summaryJSON(const Delivery& d) {
  return json::write(summaryObject(d));
}

std::string deliveriesJSON(const Ring& ring) {
  json::Array list;
  for (auto it = ring.all().rbegin(); it != ring.all().rend(); ++it) {
    list.push_back(summaryObject(*it));
  }
  return json::write(json::Object{{"deliveries", std::move(list)}});
}

std::string detailJSON(const Delivery& d) {
  json::Object request{{"method", d.method},
                       {"path", d.path},
                       {"query", d.query},
                       {"headers", headersJSON(d.requestHeaders, false)},
                       {"body", bodyJSON(d.requestBody, d.requestHeaders)}};
  json::Value answer = nullptr;
  if (d.answered) {
    answer = json::Object{{"status", d.status},
                          {"headers", headersJSON(d.answerHeaders, false)},
                          {"body", bodyJSON(d.answerBody, d.answerHeaders)},
                          {"truncated", d.truncated}};
  }
  return json::write(json::Object{
      {"summary", summaryObject(d)},
      {"request", std::move(request)},
      {"answer", std::move(answer)},
      {"timings", json::Object{{"receivedAt", d.time}, {"durationMs", d.durationMs}}}});
}

std::string revealJSON(const Delivery& d) {
  return json::write(json::Object{{"headers", headersJSON(d.requestHeaders, true)}});
}

std::string stateJSON(const TunnelState& s) {
  json::Object o{
      {"state", s.state}, {"endpoint", s.endpoint}, {"url", s.url}, {"forward", s.forward}};
  if (s.state == "reconnecting") o["retryIn"] = s.retryIn;
  o["message"] = s.message;
  return json::write(o);
}

std::string errorJSON(std::string_view message) {
  return json::write(json::Object{{"error", message}});
}

Result<std::string> newToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return fail("can't make the inspector's access token: no random numbers");
  }
  std::string out;
  for (unsigned char b : bytes) out += hex(b, 2);
  return out;
}

bool hostAllowed(std::string_view host, int port) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  std::string_view name = host.substr(0, colon);
  return equalFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trimSpace(pair.substr(0, eq)) == name) {
      return trimSpace(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool postAllowed(std::string_view host, std::string_view origin, std::string_view marker) {
  return marker == "1" && !host.empty() && origin == "http://" + std::string(host);
}

const std::vector<std::pair<std::string_view, std::string_view>>& standardHeaders() {
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Content-Security-Policy",
       "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

requestsFilter historyFilter(std::string_view query) {
  requestsFilter f;
  if (auto v = queryValue(query, "limit"); v && number(*v)) {
    f.limit = std::clamp<int64_t>(*number(*v), 1, 200);
  }
  if (auto v = queryValue(query, "before"); v && number(*v)) f.before = *number(*v);
  if (auto v = queryValue(query, "q")) f.q = *v;
  f.failed = flagOn(query, "failed");
  f.replayed = flagOn(query, "replayed");
  return f;
}

Result<std::pair<int64_t, replayEdits>> replayAsk(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail("the replay's body is not JSON: " + v.error().msg);
  if (!v->is_object()) return fail("the replay's body is not a JSON object");
  int64_t id = 0;
  std::optional<std::string> method, path, text;
  std::optional<bool> resign;
  json::Reader r(*v, "replay");
  r.field("id", id).field("method", method).field("path", path).field("body", text);
  if (const json::Value* s = r.member("resign"); s && !s->is_null()) {
    if (!s->is_bool()) return fail("the replay's resign is not true or false");
    resign = s->get_bool();
  }
  if (auto st = r.status(); !st) return fail(st.error());
  if (id <= 0) return fail("the replay names no stored request");
  replayEdits e;
  e.Method = method;
  e.Path = path;
  e.Body = text;
  e.Resign = resign;
  if (const json::Value* h = r.member("headers"); h && !h->is_null()) {
    if (!h->is_object()) return fail("the replay's headers are not an object");
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : h->get_object()) {
      if (!value.is_string()) return fail("the replay's header " + quote(name) + " is not text");
      headers[std::string(name)] = std::string(value.get_string());
    }
    e.Headers = std::move(headers);
  }
  return std::pair{id, std::move(e)};
}

namespace {

Reply historyReply(const Common& c, const requestsFilter& f, const std::atomic<bool>* abandon) {
  auto answer = callJSON(c, "GET", "/api/requests?" + requestsQuery(f), nullptr, abandon);
  if (!answer) return jsonReply(502, errorJSON(answer.error().msg));
  auto list = json::decodeList(*answer, decodeRequestSummary);
  if (!list) return jsonReply(502, errorJSON(list.error().msg));
  // A full page may have more behind it.
  json::Value next = nullptr;
  if (!list->empty() && static_cast<int64_t>(list->size()) >= f.limit) next = list->back().ID;
  return jsonReply(200, json::write(json::Object{{"requests", toJSON(std::optional(*list))},
                                                 {"next", std::move(next)}}));
}

Reply detailReply(const Common& c, int64_t id, const std::atomic<bool>* abandon) {
  auto answer = callJSON(c, "GET", "/api/requests/" + std::to_string(id), nullptr, abandon);
  if (!answer) return jsonReply(502, errorJSON(answer.error().msg));
  auto detail = decodeRequestDetail(*answer);
  if (!detail) return jsonReply(502, errorJSON(detail.error().msg));
  return jsonReply(200, json::write(toJSON(*detail)));
}

}  // namespace

Reply serviceReply(const Common& c, const Routed& r, const std::atomic<bool>* abandon) {
  switch (r.later) {
    case Later::history:
      return historyReply(c, r.filter, abandon);
    case Later::historyDetail:
      return detailReply(c, r.id, abandon);
    case Later::replay: {
      auto result = replayStored(c, r.id, r.edits, abandon);
      if (!result) return jsonReply(502, errorJSON(result.error().msg));
      return jsonReply(200, json::write(toJSON(*result)));
    }
    default:
      return jsonReply(500, errorJSON("nothing to ask the service"));
  }
}

Routed Inspector::route(const Ask& ask) const {
  if (!hostAllowed(ask.host, port_)) {
    return ready(Reply{421, "text/plain; charset=utf-8", "unknown host\n", {}});
  }
  std::string_view target = ask.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool api = startsWith(path, "/api/") || path == "/api";
  if (auto t = queryValue(query, "token");
      ask.method == "GET" && path == "/" && t && sameSecret(*t, token_)) {
    return ready(Reply{303,
                       "text/plain; charset=utf-8",
                       "",
                       {{"Location", "/"},
                        {"Set-Cookie", std::string(cookieName) + "=" + token_ +
                                           "; Path=/; HttpOnly; SameSite=Strict"}}});
  }
  auto cookie = cookieValue(ask.cookie, cookieName);
  if (!cookie || !sameSecret(*cookie, token_)) return ready(noAccess(api));
  if (ask.method == "POST" && !postAllowed(ask.host, ask.origin, ask.marker)) {
    return ready(jsonReply(403, errorJSON("refused: not from the inspector's own page")));
  }
  if (api) return routeApi(ask, path.substr(4), query);
  if (ask.method != "GET" && ask.method != "HEAD") return notFound(false);
  if (path == "/")
    return ready(Reply{200, "text/html; charset=utf-8", std::string(assets_.index), {}});
  if (path == "/app.js") {
    return ready(Reply{200, "text/javascript; charset=utf-8", std::string(assets_.script), {}});
  }
  if (path == "/app.css") {
    return ready(Reply{200, "text/css; charset=utf-8", std::string(assets_.style), {}});
  }
  return notFound(false);
}

Routed Inspector::routeApi(const Ask& ask, std::string_view path, std::string_view query) const {
  const bool get = ask.method == "GET";
  if (get && path == "/state") return ready(jsonReply(200, stateJSON(state_)));
  if (get && path == "/deliveries") return ready(jsonReply(200, deliveriesJSON(ring_)));
  if (get && path == "/events") return Routed{{}, Later::events, {}, 0, {}};
  if (get && path == "/history") {
    Routed r{{}, Later::history, historyFilter(query), 0, {}};
    r.filter.endpoint = state_.endpoint;
    return r;
  }
  if (startsWith(path, "/deliveries/")) return routeDelivery(ask, path.substr(12));
  if (get && startsWith(path, "/history/")) {
    auto id = number(path.substr(9));
    if (!id || *id <= 0) return notFound(true);
    return Routed{{}, Later::historyDetail, {}, *id, {}};
  }
  if (ask.method == "POST" && path == "/replay") {
    auto asked = replayAsk(ask.body);
    if (!asked) return ready(jsonReply(400, errorJSON(asked.error().msg)));
    return Routed{{}, Later::replay, {}, asked->first, std::move(asked->second)};
  }
  return notFound(true);
}

Routed Inspector::routeDelivery(const Ask& ask, std::string_view rest) const {
  const bool reveal = endsWith(rest, "/reveal");
  if (reveal) rest.remove_suffix(7);
  auto seq = number(rest);
  const Delivery* d = seq ? ring_.find(*seq) : nullptr;
  if (reveal && ask.method != "POST") return notFound(true);
  if (!reveal && ask.method != "GET") return notFound(true);
  if (!d) return ready(jsonReply(404, errorJSON("no such delivery in this run's list")));
  return ready(jsonReply(200, reveal ? revealJSON(*d) : detailJSON(*d)));
}

}  // namespace qz::inspector
