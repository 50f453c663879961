/*
 * Turns stored requests, endpoints and replay outcomes into the JSON that the API returns. The
 * views build on each other: outcomeJSON goes into summaryJSON, and detailJSON starts from the
 * summary and adds headers, body, URL, signature verdict and replays. Values that may be missing
 * are written as null, so their keys stay present. The functions only read the records they are
 * given.
 */
#include "views.hpp"

#include "base64.hpp"
#include "secret_headers.hpp"
#include "signature.hpp"
#include "text.hpp"

namespace devservice {

namespace json = qz::json;

namespace {

json::Value optInt(const std::optional<int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value optText(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The first match wins, whatever its letter case; without one the result is an empty string.
std::string contentType(const HeaderList& headers) {
  for (const auto& [n, v] : headers) {
    if (qz::equalFold(n, "Content-Type")) return v;
  }
  return "";
}

}  // namespace

bool isTextBody(std::string_view body) {
  for (size_t i = 0; i < body.size();) {
    size_t len = 0;
    const int32_t r = qz::decodeRune(body, i, len);
    // A NUL counts as binary even though it is valid UTF-8, so "a", NUL, "b" goes out as base64.
    // An empty body never enters the loop and is text.
    if (r < 0 || r == 0) return false;
    i += len;
  }
  return true;
}

json::Value outcomeJSON(const Outcome& o) {
  return json::Object{
      {"status", optInt(o.status)}, {"ms", optInt(o.ms)}, {"error", optText(o.error)}};
}

json::Value endpointJSON(const Endpoint& e, const std::string& base) {
  return json::Object{{"name", e.name},
                      {"url", base + "/h/" + e.name},
                      {"forward_path", e.forwardPath},
                      {"listening", e.listening},
                      {"paused", e.paused}};
}

json::Value summaryJSON(const StoredRequest& r) {
  return json::Object{{"id", r.id},
                      {"endpoint", r.endpoint},
                      {"method", r.method},
                      {"path", r.path},
                      {"event", r.event},
                      {"size", static_cast<int64_t>(r.body.size())},
                      {"received_at", rfc3339(r.receivedAt)},
                      {"forward", outcomeJSON(r.forward)},
                      {"replays", static_cast<int64_t>(r.replays.size())},
                      {"latest", outcomeJSON(r.latest())}};
}

json::Value detailJSON(const StoredRequest& r, const Endpoint* ep, const std::string& base,
                       bool reveal) {
  json::Object o = summaryJSON(r).as_object();
  o["query"] = r.query;
  json::Array headers;
  for (const auto& [name, value] : r.headers) {
    // The masked flag lets a reader tell a hidden value from one that is really empty.
    const bool masked = !reveal && qz::isSecretHeader(name);
    headers.push_back(
        json::Object{{"name", name}, {"value", masked ? "" : value}, {"masked", masked}});
  }
  o["headers"] = std::move(headers);
  o["content_type"] = contentType(r.headers);
  // Exactly one of the two body keys is non-null; an empty body gives "" in body, not null.
  if (isTextBody(r.body)) {
    o["body"] = r.body;
    o["body_base64"] = nullptr;
  } else {
    o["body"] = nullptr;
    o["body_base64"] = qz::encodeBase64(r.body);
  }
  o["source_ip"] = r.sourceIP;
  // The raw path is preferred because it keeps escapes: /a%2Fb would otherwise come out as /a/b, a
  // different URL.
  std::string url = base + "/h/" + r.endpoint + (r.rawPath.empty() ? r.path : r.rawPath);
  if (!r.query.empty()) url += "?" + r.query;
  o["url"] = url;
  // Checks the stored headers, not the masked copies above, so the verdict doesn't depend on
  // reveal. ep may be null, and then there is no secret to read.
  const auto verdict = verifySignature(r.headers, r.body, ep ? ep->secret : "");
  if (verdict) {
    o["signature"] = json::Object{
        {"provider", verdict->provider}, {"state", verdict->state}, {"detail", verdict->detail}};
  } else {
    o["signature"] = nullptr;
  }
  json::Array replays;
  // Keeps the stored order, which callers rely on when they pick a replay by its index.
  for (const auto& rp : r.replays) {
    replays.push_back(json::Object{{"id", rp.id},
                                   {"target", rp.target},
                                   {"status", optInt(rp.outcome.status)},
                                   {"ms", optInt(rp.outcome.ms)},
                                   {"error", optText(rp.outcome.error)},
                                   {"created_at", rfc3339(rp.createdAt)}});
  }
  o["replay_list"] = std::move(replays);
  return o;
}

std::string errorBody(std::string_view msg, bool notInvited) {
  json::Object o{{"error", msg}};
  // The key is left out when false, unlike the null values elsewhere in these views.
  if (notInvited) o["not_invited"] = true;
  return json::write(o);
}

}  // namespace devservice
