// The control API under /_control/, served only with --control: fixtures (accounts, plans,
// endpoints, tokens, sign-in decisions) and faults for tests that drive the service from
// outside its process. The same operations as the library API.

#include "impl.hpp"
#include "text.hpp"
#include "views.hpp"

namespace devservice {

namespace json = qz::json;

namespace {

// A boolean member, or fallback when it is absent or null; nothing when it has another kind.
std::optional<bool> boolMember(const json::Reader& r, std::string_view key, bool fallback) {
  // An absent key and an explicit null both take the fallback, but a value of another kind gives
  // nullopt. With fallback true, {} and {"paused":null} yield true, while {"paused":"yes"} yields
  // nothing and the caller answers 400.
  const json::Value* v = r.member(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Turns a store result into an answer. Callers pass their own failure code where 400 would
// mislead, such as 404 for an unknown token or 409 for a fault that can't be applied.
Response statusAnswer(const qz::Status& st, unsigned failure = 400) {
  if (!st) return errorResponse(failure, st.error().msg);
  return jsonResponse(200, json::Object{{"ok", true}});
}

}  // namespace

// The path is taken by value so that it lives in the coroutine's frame, but req is a reference and
// must outlive every suspension. The path must start with /_control, since that many characters
// are cut off unchecked: /_control/state becomes /state.
Task<Response> Service::Impl::controlAsync(const Request& req, std::string path) {
  const std::string op = path.substr(std::string_view("/_control").size());
  if (op == "/state") {
    if (req.method() != http::verb::get) co_return errorResponse(405, "method not allowed");
    // One lock covers both loops and the request count, so the answer is a single consistent
    // snapshot.
    auto lk = store.lock();
    json::Array accounts;
    for (const Account& a : store.accounts()) {
      accounts.push_back(json::Object{{"email", a.email},
                                      {"plan", a.plan},
                                      {"invited", a.invited},
                                      {"edits_used", a.editsUsed}});
    }
    json::Array endpoints;
    for (const Account& a : store.accounts()) {
      for (const Endpoint* e : store.endpointsOf(a.email)) {
        // Starts from the usual endpoint view and adds fields that tests need, such as the close
        // code and connection count.
        json::Object o = endpointJSON(*e, base).as_object();
        o["account"] = e->account;
        o["connects"] = e->connects;
        o["last_close_code"] = e->lastCloseCode;
        o["stray_responses"] = e->strayResponses;
        endpoints.push_back(std::move(o));
      }
    }
    co_return jsonResponse(200,
                           json::Object{{"base", base},
                                        {"accounts", std::move(accounts)},
                                        {"endpoints", std::move(endpoints)},
                                        {"requests", static_cast<int64_t>(store.requestCount())}});
  }
  if (req.method() != http::verb::post) co_return errorResponse(405, "method not allowed");
  auto body = jsonObjectBody(req);
  // The error is already a complete 400 answer, so it is passed on as it is.
  if (!body) co_return std::move(body.error());
  json::Reader r(*body, "control");
  std::string email, plan, name, forwardPath, secret, token, kind, reason, prefix, userCode,
      decision, endpoint;
  // These initial values serve as defaults for omitted fields: a fault closes with 1000 and a wait
  // lasts 5000 ms.
  int64_t code = 1000, size = 0, ms = 0, timeoutMS = 5000, id = 0, status = 0;
  r.field("email", email)
      .field("plan", plan)
      .field("name", name)
      .field("forward_path", forwardPath);
  r.field("secret", secret).field("token", token).field("kind", kind).field("reason", reason);
  r.field("prefix", prefix).field("user_code", userCode).field("decision", decision);
  r.field("endpoint", endpoint).field("code", code).field("size", size).field("ms", ms);
  r.field("timeout_ms", timeoutMS).field("id", id).field("status", status);
  // All fields are read before this one check, so a body the reader rejects is refused before any
  // operation changes state.
  if (!r.ok()) co_return errorResponse(400, r.status().error().msg);

  if (op == "/accounts") {
    auto invited = boolMember(r, "invited", true);
    if (!invited) co_return errorResponse(400, "invited must be true or false");
    auto lk = store.lock();
    co_return statusAnswer(store.addAccount(email, plan.empty() ? "Pro" : plan, *invited));
  }
  if (op == "/plan") {
    auto lk = store.lock();
    co_return statusAnswer(store.setPlan(email.empty() ? firstAccount() : email, plan));
  }
  if (op == "/endpoints") {
    auto lk = store.lock();
    // The values are positional, so their order must follow the members of Endpoint.
    co_return statusAnswer(store.addEndpoint(Endpoint{name, email.empty() ? firstAccount() : email,
                                                      forwardPath, false, secret, 0, false}));
  }
  if (op == "/pause") {
    auto paused = boolMember(r, "paused", true);
    if (!paused) co_return errorResponse(400, "paused must be true or false");
    auto lk = store.lock();
    // Checking existence first keeps an unknown name a 404, leaving 500 for a failure to store the
    // change.
    if (!store.endpoint(endpoint))
      co_return errorResponse(404, "no endpoint named " + qz::quote(endpoint));
    co_return statusAnswer(store.setPaused(endpoint, *paused), 500);
  }
  if (op == "/tokens") {
    auto lk = store.lock();
    const std::string who = email.empty() ? firstAccount() : email;
    if (!store.account(who)) co_return errorResponse(404, "no account " + qz::quote(who));
    // This token is the store's result and hides the string of the same name read from the body.
    auto token = store.issueToken(who);
    if (!token) co_return errorResponse(500, token.error().msg);
    co_return jsonResponse(200, json::Object{{"token", *token}});
  }
  if (op == "/revoke") {
    auto lk = store.lock();
    co_return statusAnswer(revokeLocked(token), 404);
  }
  if (op == "/device") {
    auto lk = store.lock();
    co_return statusAnswer(decideLocked(userCode, decision, email));
  }
  if (op == "/fault") {
    // The kind is resolved before locking, so an unknown one is refused without touching shared
    // state.
    auto k = faultKindFromName(kind);
    if (!k)
      co_return errorResponse(400, "kind must be close, drop, garbage, oversize, stall or resume");
    auto lk = store.lock();
    if (endpoint.empty()) endpoint = opts.endpoint;
    // A negative size is raised to 0 first, because casting -1 to size_t would give an enormous
    // number.
    co_return statusAnswer(
        faultLocked(endpoint, Fault{*k, static_cast<int>(code), reason,
                                    static_cast<size_t>(std::max<int64_t>(size, 0))}),
        409);
  }
  if (op == "/delay") {
    // The delay and its prefix change under one lock, so code that reads them under that lock
    // never sees a new delay with an old prefix.
    auto lk = store.lock();
    delay = std::chrono::milliseconds(std::max<int64_t>(ms, 0));
    delayPrefix = prefix;
    co_return statusAnswer({});
  }
  if (op == "/refuse") {
    // An omitted status is 0 and must pass, so a POST with an empty body stores 0. Otherwise 400
    // and 599 are accepted, 399 and 600 refused.
    if (status != 0 && (status < 400 || status > 599)) {
      co_return errorResponse(400, "status must be 0 or 400 to 599");
    }
    auto lk = store.lock();
    refuseStatus = static_cast<int>(status);
    refusePrefix = prefix;
    refuseReason = reason.empty() ? "the service is unavailable" : reason;
    co_return statusAnswer({});
  }
  if (op == "/backdate") {
    auto lk = store.lock();
    StoredRequest* stored = store.request(id);
    if (!stored) co_return errorResponse(404, "request " + std::to_string(id) + " not found");
    // The stored request is changed in place, under the lock. With ms 60000 it appears one minute
    // older; a negative ms counts as 0, so the time can't move forward.
    stored->receivedAt -= std::chrono::milliseconds(std::max<int64_t>(ms, 0));
    co_return statusAnswer({});
  }
  if (op == "/wait") {
    auto listening = boolMember(r, "listening", true);
    if (!listening) co_return errorResponse(400, "listening must be true or false");
    if (endpoint.empty()) endpoint = opts.endpoint;
    // The steady clock keeps the timeout independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    asio::steady_timer tick(io);
    // Polls about every 10 ms until the endpoint's listening flag matches. The state is checked
    // before the deadline, so a timeout of 0 still gets one look and succeeds if the flag already
    // matches.
    for (;;) {
      {
        // The inner block releases the lock before the timer wait; held across it, the lock would
        // keep others from changing the flag awaited here. The endpoint is looked up afresh each
        // round because its pointer must not be used once the lock is gone.
        auto lk = store.lock();
        const Endpoint* e = store.endpoint(endpoint);
        if (!e) co_return errorResponse(404, "no endpoint named " + qz::quote(endpoint));
        if (e->listening == *listening) co_return statusAnswer({});
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return errorResponse(408, "timed out waiting for endpoint " + qz::quote(endpoint));
      }
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(kUseTuple);
    }
  }
  // Reached only by a POST whose body was already accepted, so a malformed body gets 400 even when
  // the operation is unknown.
  co_return errorResponse(404, "no control operation " + qz::quote(op));
}

}  // namespace devservice
