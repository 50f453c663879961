// Capture: every request to an endpoint's public URL is stored and, when a CLI is connected,
// delivered through its tunnel; the sender gets the local server's answer.

#include "impl.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

namespace json = qz::json;

namespace {

// Headers of the local answer that describe the tunnel's hop, not the answer.
bool isHopHeader(std::string_view name) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
      "Upgrade",    "TE",         "Trailer",          "Content-Length"};
  for (auto h : kHop) {
    if (qz::equalFold(h, name)) return true;
  }
  return false;
}

// The event name: a header such as X-Event-Type, else a JSON body's "type".
std::string eventName(const HeaderList& headers, std::string_view body) {
  static constexpr std::string_view kEventHeaders[] = {"X-Event-Type", "X-Event",
                                                       "X-Webhook-Event"};
  for (auto want : kEventHeaders) {
    for (const auto& [n, v] : headers) {
      if (qz::equalFold(n, want) && !v.empty()) return v;
    }
  }
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return "";
  auto v = json::parse(body);
  if (!v || !v->is_object()) return "";
  for (const auto& [key, value] : v->as_object()) {
    if (qz::equalFold(key, "type") && value.is_string()) return std::string(value.as_string());
  }
  return "";
}

// The local server's answer as the sender gets it. Its length is the service's to set, but
// an answer to HEAD keeps the length the local server gave, having no body to measure.
Response localAnswer(const Delivery& d, bool head) {
  if (d.timedOut) return errorResponse(504, "the CLI did not answer in time");
  if (!d.response) return errorResponse(502, d.error);
  const proto::Message& m = *d.response;
  if (!m.Error.empty()) return errorResponse(502, "the local server did not answer: " + m.Error);
  const unsigned status =
      m.Status >= 100 && m.Status <= 599 ? static_cast<unsigned>(m.Status) : 502;
  Response res{static_cast<http::status>(status), 11};
  for (const auto& [name, values] : m.RespHeader) {
    if (isHopHeader(name) && !(head && qz::equalFold(name, "Content-Length"))) continue;
    for (const auto& v : values) res.insert(name, v);
  }
  res.body() = m.RespBody;
  return res;
}

}  // namespace

proto::Message requestMessage(const StoredRequest& r, int64_t replayID) {
  proto::Message m;
  m.Type = "request";
  m.ID = r.id;
  m.ReplayID = replayID;
  m.Method = r.method;
  m.Path = r.path;
  m.RawPath = r.rawPath;
  m.Query = r.query;
  m.Headers = headerMap(r.headers);
  m.Body = r.body;
  m.Event = r.event;
  return m;
}

Outcome outcomeOf(const Delivery& d) {
  Outcome o;
  if (!d.response) {
    o.error = d.error;
    return o;
  }
  const proto::Message& m = *d.response;
  o.ms = m.DurationMS;
  if (!m.Error.empty()) {
    o.error = m.Error;
  } else {
    o.status = m.Status;
  }
  return o;
}

Task<Response> Service::Impl::capture(const Request& req, const std::string& remoteIP,
                                      std::string rawRest, std::string query) {
  const auto slash = rawRest.find('/');
  const std::string name = percentDecode(rawRest.substr(0, slash));
  const std::string rawPath = slash == std::string::npos ? "" : rawRest.substr(slash);

  StoredRequest r;
  r.endpoint = name;
  r.method = std::string(req.method_string());
  r.path = rawPath.empty() ? "/" : percentDecode(rawPath);
  if (!rawPath.empty() && rawPath != r.path) r.rawPath = rawPath;
  r.query = std::move(query);
  r.headers = headerList(req);
  r.body = req.body();
  r.event = eventName(r.headers, r.body);
  r.sourceIP = remoteIP;
  r.receivedAt = Clock::now();

  std::shared_ptr<Tunnel> tunnel;
  proto::Message msg;
  int64_t id = 0;
  {
    auto lk = store.lock();
    const Endpoint* e = store.endpoint(name);
    if (!e) co_return errorResponse(404, "no endpoint named " + qz::quote(name));
    if (e->paused)
      co_return errorResponse(
          410, "this endpoint is paused: the account is over its plan's endpoint limit");
    auto stored = store.addRequest(std::move(r));
    if (!stored) co_return errorResponse(500, "can't store the request: " + stored.error().msg);
    id = (*stored)->id;
    if (auto it = tunnels.find(name); it != tunnels.end()) {
      tunnel = it->second;
      msg = requestMessage(**stored, 0);
    }
  }
  if (!tunnel) co_return jsonResponse(200, json::Object{{"ok", true}, {"id", id}});

  const Delivery d = co_await tunnel->deliver(std::move(msg), opts.forwardTimeout);
  {
    auto lk = store.lock();
    // The sender gets the local answer even if its record could not be saved.
    (void)store.setForward(id, outcomeOf(d));
  }
  co_return localAnswer(d, req.method() == http::verb::head);
}

}  // namespace devservice
