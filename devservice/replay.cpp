// Replay: sends a stored request again, edited or not, through the connected CLI or to a URL,
// waits for the answer and records it. Plans limit edits, URL targets and re-signing.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "impl.hpp"
#include "signature.hpp"
#include "text.hpp"
#include "url.hpp"
#include "views.hpp"

namespace devservice {

namespace json = qz::json;

namespace {

// Carries out one replay from the JSON edits to the recorded outcome. The edits are parsed first;
// then, under the store's lock, ownership and plan limits are checked and an edited copy of the
// stored request is made. The lock is released while the copy travels through the tunnel or to the
// URL, and both ways end in a TargetAnswer. A second locked section counts the edit and stores the
// record. Refusals are error answers, while a delivery that fails is still a 200 with an error
// field.
constexpr std::string_view kNotConnected =
    "The CLI isn't connected. Start qz listen and try again.";
constexpr std::string_view kThroughCLI = "localhost through qz listen";

// An unset optional keeps what is stored; an empty string is a real edit. An unset resign falls
// back to the plan's own setting.
struct ReplayEdits {
  bool toURL = false;
  std::string url;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> body;
  std::optional<HeaderList> headers;
  std::optional<bool> resign;

  // Decides whether a replay counts against the plan's free edits. Choosing a URL target or
  // setting resign alone does not.
  bool edited() const { return method || path || body || headers; }
};

// Checks methods and header names alike, which keeps spaces, colons and line breaks out of the
// request's first line and field names. The loop variable is unsigned because isalnum is undefined
// for negative values.
bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && kSpecial.find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// The length 3 is given explicitly because the literal holds a NUL; without it the view would end
// after "\r\n" and NUL would be let through.
bool isHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Keys match in any letter case and unknown keys are ignored. The first bad value ends the parse,
// so no partly filled edits are returned.
std::expected<ReplayEdits, std::string> parseEdits(const json::Object& o) {
  ReplayEdits e;
  auto text = [](const json::Value& v,
                 std::string_view key) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(std::string(key) + " must be a string");
    return std::string(v.as_string());
  };
  for (const auto& [k, v] : o) {
    const std::string key(k);
    if (v.is_null()) continue;  // null means unchanged
    if (qz::equalFold(key, "target")) {
      auto t = text(v, "target");
      if (!t) return std::unexpected(t.error());
      if (*t == "url") {
        e.toURL = true;
      } else if (!t->empty() && *t != "cli") {
        return std::unexpected("target must be \"url\" or \"cli\"");
      }
    } else if (qz::equalFold(key, "url") || qz::equalFold(key, "method") ||
               qz::equalFold(key, "path") || qz::equalFold(key, "body")) {
      auto t = text(v, key);
      if (!t) return std::unexpected(t.error());
      if (qz::equalFold(key, "url")) e.url = *t;
      if (qz::equalFold(key, "method")) e.method = *t;
      if (qz::equalFold(key, "path")) e.path = *t;
      if (qz::equalFold(key, "body")) e.body = *t;
    } else if (qz::equalFold(key, "headers")) {
      if (!v.is_object()) return std::unexpected("headers must be an object of strings");
      HeaderList h;
      for (const auto& [name, value] : v.as_object()) {
        if (!value.is_string()) return std::unexpected("headers must be an object of strings");
        if (!isToken(name))
          return std::unexpected("header name " + qz::quote(name) + " is not valid");
        if (!isHeaderValue(value.as_string())) {
          return std::unexpected("header " + qz::quote(name) + " has a line break in its value");
        }
        h.emplace_back(std::string(name), std::string(value.as_string()));
      }
      // The given headers replace the whole stored list; they are not merged into it.
      e.headers = std::move(h);
    } else if (qz::equalFold(key, "resign")) {
      if (!v.is_bool()) return std::unexpected("resign must be true or false");
      e.resign = v.as_bool();
    }
  }
  // These checks wait until the loop is done because "url" may come after "target" in the object.
  // An empty method fails here too, since isToken refuses "".
  if (e.method && !isToken(*e.method))
    return std::unexpected("method " + qz::quote(*e.method) + " is not valid");
  if (e.toURL && e.url.empty()) return std::unexpected("url is required when target is \"url\"");
  return e;
}

// The stored request as the replay sends it.
StoredRequest applyEdits(StoredRequest r, const ReplayEdits& e, const std::string& secret,
                         bool resignBody) {
  // r is a copy taken by value, so the request in the store keeps its original content.
  if (e.method) r.method = *e.method;
  if (e.path) {
    std::string p = *e.path;
    // A path without "?" keeps the stored query. "/a?x=1" replaces it with "x=1", and "/a?" clears
    // it.
    if (const auto q = p.find('?'); q != std::string::npos) {
      r.query = p.substr(q + 1);
      p.resize(q);
    }
    if (p.empty() || p.front() != '/') p.insert(0, "/");
    r.path = percentDecode(p);
    // rawPath is kept only when decoding changes the path: "/a%20b" gives path "/a b" and rawPath
    // "/a%20b", while "/a" leaves rawPath empty.
    r.rawPath = p != r.path ? p : "";
  }
  // Headers are replaced before the body is re-signed, so that the new signature goes into the
  // list that is sent.
  if (e.headers) r.headers = *e.headers;
  if (e.body) {
    r.body = *e.body;
    // Signing happens only for an edited body and an endpoint with a secret; an edit of the
    // headers or path alone leaves the signature headers as they are.
    if (resignBody && !secret.empty()) resign(r.headers, r.body, secret);
  }
  return r;
}

bool isPrivateAddress(const asio::ip::address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return isPrivateAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    // The mask drops the lowest bit of the first byte, so both fc and fd addresses, the unique
    // local range, match.
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast() ||
           (b[0] & 0xfe) == 0xfc;
  }
  const auto b = a.to_v4().to_bytes();
  // The masks cover ranges that end inside a byte: 172.20.x.x matches because 20 & 0xf0 is 16,
  // which spans 172.16 to 172.31, and 100.100.x.x because 100 & 0xc0 is 64, which spans 100.64 to
  // 100.127. From 224 up lie multicast, reserved and broadcast addresses.
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] & 0xc0) == 64);
}

// The longest header name, and the longest value, that the HTTP library's field store holds:
// it keeps each length, with two bytes more, in 16 bits and throws beyond.
constexpr size_t kMaxFieldPart = std::numeric_limits<uint16_t>::max() - 2;

// The host is held without the brackets of an IPv6 literal, and the port as digits whose range is
// not checked here.
struct TargetURL {
  std::string host;
  std::string port = "80";
  std::string pathPrefix;  // without a trailing "/"
  std::string query;
};

std::expected<TargetURL, std::string> parseTargetURL(const std::string& url) {
  if (!qz::equalFold(url.substr(0, std::min<size_t>(7, url.size())), "http://")) {
    return std::unexpected("devservice replays to http:// URLs only");
  }
  std::string rest = url.substr(7);
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  const auto end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return std::unexpected("url " + qz::quote(url) + " has no usable host");
  }
  TargetURL t;
  std::string hostport = authority;
  // A bracketed IPv6 host is handled apart because its own colons would mislead the search for the
  // port's colon.
  if (hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string::npos)
      return std::unexpected("url " + qz::quote(url) + " has a bad host");
    t.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':')
        return std::unexpected("url " + qz::quote(url) + " has a bad host");
      t.port = hostport.substr(close + 2);
    }
  } else if (const auto colon = hostport.rfind(':'); colon != std::string::npos) {
    t.host = hostport.substr(0, colon);
    t.port = hostport.substr(colon + 1);
  } else {
    t.host = hostport;
  }
  if (t.host.empty() || t.port.empty() ||
      t.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected("url " + qz::quote(url) + " has a bad host or port");
  }
  if (const auto q = tail.find('?'); q != std::string::npos) {
    t.query = tail.substr(q + 1);
    tail.resize(q);
  }
  while (!tail.empty() && tail.back() == '/') tail.pop_back();
  // Trailing slashes are gone by now because the request's path brings its own: "/api/" and
  // "/hook" must join as "/api/hook".
  t.pathPrefix = tail;
  return t;
}

// These headers belong to the connection or framing of the stored request. sendToURL sets Host and
// the body length anew, so copying the old ones would contradict them.
bool isHopHeaderName(std::string_view n) {
  static constexpr std::string_view kSkip[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                               "Connection", "Keep-Alive",     "Upgrade",
                                               "TE",         "Trailer",        "Proxy-Connection"};
  for (auto s : kSkip) {
    if (qz::equalFold(s, n)) return true;
  }
  return false;
}

// Holds either an error or a status with a body. status and body stay unset when no HTTP answer
// came back.
struct TargetAnswer {
  std::optional<int64_t> status;
  int64_t ms = 0;
  std::optional<std::string> body;
  std::string error;
};

// With no response at all ms stays 0. An error reported in the response keeps its duration but
// yields no status.
TargetAnswer answerOf(const Delivery& d) {
  TargetAnswer a;
  if (!d.response) {
    a.error = d.error;
    return a;
  }
  a.ms = d.response->DurationMS;
  if (!d.response->Error.empty()) {
    a.error = d.response->Error;
  } else {
    a.status = d.response->Status;
    a.body = d.response->RespBody;
  }
  return a;
}

}  // namespace

// Sends r to the URL; a refusal (bad or private URL) comes back as the error answer.
Task<std::expected<TargetAnswer, Response>> sendToURL(Service::Impl& svc, StoredRequest r,
                                                      std::string url);

// An attempt that was made and failed, such as a refused connection, is a TargetAnswer with an
// error, which the caller records; the unexpected side is for requests that were never sent. r and
// url are taken by value so that they live in the coroutine's frame while it is suspended.
Task<std::expected<TargetAnswer, Response>> sendToURL(Service::Impl& svc, StoredRequest r,
                                                      std::string url) {
  auto t = parseTargetURL(url);
  if (!t) co_return std::unexpected(errorResponse(400, t.error()));
  tcp::resolver resolver(svc.io);
  auto [rec, results] = co_await resolver.async_resolve(t->host, t->port, kUseTuple);
  if (rec)
    co_return std::unexpected(
        errorResponse(400, "can't resolve " + t->host + ": " + rec.message()));
  // One private address among the results refuses the whole replay. The connect below uses this
  // list and does not resolve the name again, so it reaches only addresses that passed the check.
  std::vector<tcp::endpoint> allowed;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (!svc.opts.allowPrivateTargets && isPrivateAddress(addr)) {
      co_return std::unexpected(errorResponse(
          400, "refusing to replay to a private or internal address (" + addr.to_string() + ")"));
    }
    allowed.push_back(entry.endpoint());
  }

  // The message is built only for its EscapedPath and is never sent, so the replay ID 0 has no
  // effect.
  proto::Message shape = requestMessage(r, 0);
  std::string target = t->pathPrefix + shape.EscapedPath();
  std::string query = r.query;
  // The URL's own parameters come first: "k=1" in the URL and "x=2" in the request give
  // "?k=1&x=2".
  if (!t->query.empty()) query = query.empty() ? t->query : t->query + "&" + query;
  if (!query.empty()) target += "?" + query;

  http::request<http::string_body> out{http::string_to_verb(r.method), target, 11};
  // A method Beast has no verb for must be set as text, or its name would be lost.
  if (out.method() == http::verb::unknown) out.method_string(r.method);
  for (const auto& [n, v] : r.headers) {
    if (isHopHeaderName(n)) continue;
    // Checked before the insert, which would throw on such a field; this way the client gets a
    // 400.
    if (std::max(n.size(), v.size()) > kMaxFieldPart) {
      co_return std::unexpected(errorResponse(
          400, "header " + qz::quote(n) + " is too large to replay to a URL (64 KiB or more)"));
    }
    // insert keeps repeated header names, where set would leave only the last one.
    out.insert(n, v);
  }
  out.set(http::field::host, t->host + ":" + t->port);
  out.body() = r.body;
  // Works out the Content-Length from the body, so it must follow the assignment above.
  out.prepare_payload();

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  TargetAnswer a;
  beast::tcp_stream stream(svc.io);
  // This one deadline covers the connect, the write and the read together. Name resolution
  // happened earlier and is not part of it.
  stream.expires_after(svc.opts.forwardTimeout);
  auto [cec, ep] = co_await stream.async_connect(allowed, kUseTuple);
  if (cec) {
    a.error = "can't connect to " + url + ": " + cec.message();
    a.ms = elapsed();
    co_return a;
  }
  auto [wec, wn] = co_await http::async_write(stream, out, kUseTuple);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  // Carries a write error past the read, so both failures are reported in one place below.
  boost::system::error_code ec = wec;
  if (!ec) {
    auto [pec, pn] = co_await http::async_read(stream, buf, parser, kUseTuple);
    ec = pec;
  }
  a.ms = elapsed();
  if (ec) {
    a.error = (ec == beast::error::timeout ? "timed out waiting for " : "no answer from ") + url +
              (ec == beast::error::timeout ? "" : ": " + ec.message());
    co_return a;
  }
  auto res = parser.release();
  a.status = res.result_int();
  std::string body = std::move(res.body());
  if (body.size() > kMaxReplayBody) body.resize(kMaxReplayBody);
  a.body = std::move(body);
  // The answer is already complete, so an error while shutting down changes nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return a;
}

Task<Response> Service::Impl::replay(const Request& req, const Caller& c, int64_t id) {
  auto body = jsonObjectBody(req);
  if (!body) co_return std::move(body.error());
  auto edits = parseEdits(body->as_object());
  if (!edits) co_return errorResponse(400, edits.error());

  StoredRequest outgoing;
  std::shared_ptr<Tunnel> tunnel;
  const Plan* plan = nullptr;
  int64_t replayID = 0;
  {
    // Everything needed later is copied out in this block, which ends before the first co_await.
    // Keeping the lock over a network wait would hold up other users of the store.
    auto lk = store.lock();
    const StoredRequest* r = store.request(id);
    const Endpoint* e = r ? store.endpoint(r->endpoint) : nullptr;
    const Account* a = store.account(c.email);
    // A request of another account gets the same 404 as a missing one, so the answer doesn't tell
    // that the id exists.
    if (!r || !e || !a || e->account != c.email) {
      co_return errorResponse(404, "request " + std::to_string(id) + " not found");
    }
    plan = findPlan(a->plan);
    if (edits->toURL && !plan->urlReplay) {
      co_return errorResponse(402,
                              "Replay to a URL is not available on the " + plan->name + " plan.");
    }
    if (edits->resign.value_or(false) && !plan->resign) {
      co_return errorResponse(
          402, "Re-signing an edited body is not available on the " + plan->name + " plan.");
    }
    // A negative freeEdits means no limit. With freeEdits 3 the edit is refused once editsUsed is
    // 3; unedited replays pass regardless.
    if (edits->edited() && plan->freeEdits >= 0 && a->editsUsed >= plan->freeEdits) {
      co_return errorResponse(402, "You have used all " + std::to_string(plan->freeEdits) +
                                       " free edited replays this month.");
    }
    outgoing = applyEdits(*r, *edits, e->secret, edits->resign.value_or(plan->resign));
    if (!edits->toURL) {
      // The shared pointer keeps the tunnel object alive after the lock is released, even if it
      // leaves the map meanwhile.
      if (auto it = tunnels.find(e->name); it != tunnels.end()) tunnel = it->second;
    }
    replayID = store.nextReplayID();
  }

  TargetAnswer answer;
  std::string target;
  bool attempted = true;
  if (edits->toURL) {
    target = edits->url;
    auto sent = co_await sendToURL(*this, outgoing, edits->url);
    // A refused URL returns before the recording step, so it uses up no free edit and leaves no
    // replay record.
    if (!sent) co_return std::move(sent.error());
    answer = std::move(*sent);
  } else {
    target = std::string(kThroughCLI);
    if (!tunnel) {
      answer.error = std::string(kNotConnected);
      // Without a connected CLI nothing was sent: the replay is still recorded with its error, but
      // without a duration and without counting an edit.
      attempted = false;
    } else {
      answer = answerOf(
          co_await tunnel->deliver(requestMessage(outgoing, replayID), opts.forwardTimeout));
    }
  }

  json::Object result{{"replay_id", replayID},
                      {"target", target},
                      {"status", answer.status.value_or(0)},
                      {"ms", answer.ms}};
  if (!answer.error.empty()) result["error"] = answer.error;
  result["body"] = answer.body ? json::Value(*answer.body) : json::Value(nullptr);
  {
    auto lk = store.lock();
    Outcome o;
    o.status = answer.status;
    if (attempted) o.ms = answer.ms;
    if (!answer.error.empty()) o.error = answer.error;
    const bool counted = attempted && edits->edited() && plan->freeEdits >= 0;
    qz::Status st = counted ? store.countEdit(c.email) : qz::Status{};
    // The request is looked up again because it may have gone while the lock was free. In that
    // case the edit is still counted, only the record is skipped.
    if (st && store.request(id))
      st = store.addReplay(id, ReplayRecord{replayID, target, o, Clock::now()});
    if (!st)
      co_return errorResponse(500, "the replay ran but could not be recorded: " + st.error().msg);
    // The account is read again after the count. With freeEdits 5 and editsUsed now 3 the client
    // sees 2, and max keeps the number from going below 0.
    if (const Account* a = store.account(c.email); a && edits->edited() && plan->freeEdits >= 0) {
      result["free_edits_left"] = std::max(0, plan->freeEdits - a->editsUsed);
    }
  }
  co_return jsonResponse(200, result);
}

}  // namespace devservice
