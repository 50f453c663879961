// The REST operations: sign-in, account, token, endpoint and request listings, detail.

#include <charconv>

#include "impl.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

namespace json = qz::json;

namespace {

// Answers the sign-in, account and listing routes with JSON built from the store. deviceStart
// creates a code, and devicePoll reports its state until an approved code is exchanged for a
// token. Handlers that take a body parse it before locking the store, and those that use the store
// hold its lock until the answer is built, because they read through pointers and references into
// it. Listings and details are limited to endpoints whose account is the caller's e-mail.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Absent, empty, "0" and "false" mean off; other text means on, so "failed=1" and "failed=yes" do
// the same.
bool flagParam(std::string_view query, std::string_view key) {
  auto v = queryParam(query, key);
  return v && !v->empty() && *v != "0" && *v != "false";
}

// The endpoint a listing names, or the account's first; nullptr with an answer when there is
// no such endpoint of this account.
const Endpoint* chooseEndpoint(Store& store, const Caller& c, const std::string& name,
                               std::optional<Response>& refusal) {
  // An account without endpoints gives nullptr and leaves refusal unset, which the caller must
  // tell apart from an unknown name.
  if (name.empty()) {
    auto mine = store.endpointsOf(c.email);
    return mine.empty() ? nullptr : mine.front();
  }
  const Endpoint* e = store.endpoint(name);
  // Another account's endpoint is answered like a missing one, so its name is not confirmed.
  if (!e || e->account != c.email) {
    refusal = errorResponse(404, "no endpoint named " + qz::quote(name));
    return nullptr;
  }
  return e;
}

}  // namespace

Response Service::Impl::deviceStart(const Request& req) {
  auto body = jsonObjectBody(req);
  if (!body) return std::move(body.error());
  std::string name;
  json::Reader r(*body, "deviceRequest");
  r.field("name", name);
  if (!r.ok()) return errorResponse(400, r.status().error().msg);
  auto lk = store.lock();
  DeviceCode& d = store.newDeviceCode(name, std::chrono::seconds(opts.deviceExpiresIn));
  // The code is approved before the client has seen it, so its first poll can already collect the
  // token.
  if (opts.autoApprove) {
    d.state = DeviceState::approved;
    d.account = firstAccount();
  }
  return jsonResponse(200, json::Object{{"device_code", d.deviceCode},
                                        {"user_code", d.userCode},
                                        {"verify_url", base + "/device?code=" + d.userCode},
                                        {"interval", opts.deviceInterval},
                                        {"expires_in", opts.deviceExpiresIn}});
}

Response Service::Impl::devicePoll(const Request& req) {
  auto body = jsonObjectBody(req);
  if (!body) return std::move(body.error());
  std::string code;
  json::Reader r(*body, "pollRequest");
  r.field("device_code", code);
  if (!r.ok()) return errorResponse(400, r.status().error().msg);
  if (code.empty()) return errorResponse(400, "device_code is required");
  auto lk = store.lock();
  DeviceCode* d = store.deviceByCode(code);
  if (!d) return errorResponse(400, "unknown device code");
  // Expiry is applied when a poll comes in, and only to a code that is still pending; a decided
  // code keeps its state.
  if (d->state == DeviceState::pending && Clock::now() >= d->expiresAt)
    d->state = DeviceState::expired;
  switch (d->state) {
    case DeviceState::pending:
      return jsonResponse(200, json::Object{{"status", "pending"}});
    case DeviceState::approved: {
      // The token is issued before the code is marked consumed. If issuing fails the code stays
      // approved and a later poll can try again; once it succeeds, the code yields no second
      // token.
      auto token = store.issueToken(d->account);
      if (!token) return errorResponse(500, token.error().msg);
      d->state = DeviceState::consumed;
      return jsonResponse(200, json::Object{{"status", "approved"}, {"token", *token}});
    }
    case DeviceState::denied:
      return jsonResponse(200, json::Object{{"status", "denied"}});
    case DeviceState::expired:
    // A used code is reported as expired, the same as one that ran out of time.
    case DeviceState::consumed:
      break;
  }
  return jsonResponse(200, json::Object{{"status", "expired"}});
}

Response Service::Impl::whoami(const Caller& c) {
  return jsonResponse(200, json::Object{{"email", c.email}, {"plan", c.plan}});
}

Response Service::Impl::revokeOwnToken(const Request& req) {
  auto lk = store.lock();
  // revokeLocked needs the store's lock to be held already, hence the lock comes first.
  if (auto st = revokeLocked(bearerToken(req)); !st) return errorResponse(401, st.error().msg);
  return Response{http::status::no_content, 11};
}

Response Service::Impl::listEndpoints(const Caller& c) {
  auto lk = store.lock();
  json::Array out;
  for (const Endpoint* e : store.endpointsOf(c.email)) out.push_back(endpointJSON(*e, base));
  return jsonResponse(200, out);
}

Response Service::Impl::listRequests(const Caller& c, std::string_view query) {
  ListQuery q;
  if (auto v = queryParam(query, "limit"); v && !v->empty()) {
    auto n = parseInt(*v);
    if (!n) return errorResponse(400, "limit must be a whole number");
    // The clamp runs on the 64-bit value before the cast, so a huge number can't wrap: 0 becomes 1
    // and 5000 becomes 200.
    q.limit = static_cast<int>(std::clamp<int64_t>(*n, 1, 200));
  }
  if (auto v = queryParam(query, "before"); v && !v->empty()) {
    auto n = parseInt(*v);
    if (!n) return errorResponse(400, "before must be a request id");
    q.before = *n;
  }
  q.q = queryParam(query, "q").value_or("");
  q.failed = flagParam(query, "failed");
  q.replayed = flagParam(query, "replayed");

  auto lk = store.lock();
  std::optional<Response> refusal;
  const Endpoint* e = chooseEndpoint(store, c, queryParam(query, "endpoint").value_or(""), refusal);
  if (refusal) return std::move(*refusal);
  json::Array out;
  // With no endpoint and no refusal the answer is an empty array, not an error.
  if (e) {
    q.endpoint = e->name;
    for (const StoredRequest* r : store.list(q)) out.push_back(summaryJSON(*r));
  }
  return jsonResponse(200, out);
}

Response Service::Impl::requestDetail(const Caller& c, int64_t id, std::string_view query) {
  const bool reveal = flagParam(query, "reveal");
  auto lk = store.lock();
  const StoredRequest* r = store.request(id);
  const Endpoint* e = r ? store.endpoint(r->endpoint) : nullptr;
  // A missing request, a missing endpoint and another account's request share one 404, so the
  // caller can't tell them apart.
  if (!r || !e || e->account != c.email) {
    return errorResponse(404, "request " + std::to_string(id) + " not found");
  }
  return jsonResponse(200, detailJSON(*r, e, base, reveal));
}

}  // namespace devservice
