#include "api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "curl_options.hpp"
#include "programs.hpp"
#include "proxy.hpp"
#include "safe.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "version.hpp"

namespace qz {

const HttpClient apiClient{std::chrono::seconds(30)};
const HttpClient replayClient{std::chrono::seconds(45)};

namespace {

// Overall limits set by tests, in milliseconds (0: the client's own).
std::atomic<int64_t> apiLimitOverride{0};
std::atomic<int64_t> replayLimitOverride{0};

std::chrono::milliseconds clientLimit(const HttpClient& client) {
  int64_t ms = 0;
  if (&client == &apiClient) ms = apiLimitOverride.load();
  if (&client == &replayClient) ms = replayLimitOverride.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : client.timeout;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    trust::initialize();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// "GET" -> "Get", as the transport error names the method.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] >= 'A' && w[i] <= 'Z') w[i] = static_cast<char>(w[i] - 'A' + 'a');
  }
  return w;
}

// Why an exchange produced no answer: the URL could not be used at all, or the transport
// failed (name lookup, connection, TLS, time-out, redirects).
struct Failure {
  bool badURL = false;
  Error error;
};

// The most redirects followed in a row.
constexpr long maxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the libcurl callbacks share during one request of a chain.
struct Transfer {
  HttpResponse head;  // of the latest response; reset on every status line
  const BodySink* sink = nullptr;
  bool headDone = false;     // the blank line after the latest head has been seen
  bool redirecting = false;  // the latest answer is a redirect that will be followed
  bool proxied = false;      // the request goes through a proxy
  bool proxyAsks = false;    // the latest answer is the proxy's 407: libcurl may answer it
  bool stoppedBySink = false;
};

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), or 0 when the line
// is not one; text is set to the status text the answer gave.
int parseStatusLine(std::string_view line, std::string& text) {
  if (!startsWith(line, "HTTP/")) return 0;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  // HTTP/2 and later carry no reason phrase: the standard one stands in for it.
  std::string_view version = line.substr(5, sp - 5);
  text = version.starts_with("1.") ? std::string(trimSpace(line.substr(sp + 1))) : statusText(code);
  return code;
}

bool isBlankLine(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::string text;
  if (int code = parseStatusLine(line, text); code != 0) {
    t->head = HttpResponse{};
    t->head.status = code;
    t->head.statusText = std::move(text);
    t->headDone = false;
    t->redirecting = false;
    t->proxyAsks = false;
    return line.size();
  }
  if (isBlankLine(line)) {
    // Interim answers (1xx) and trailers end in a blank line too; only the final head counts.
    if (t->headDone || t->head.status < 200) return line.size();
    t->headDone = true;
    t->redirecting = isRedirect(t->head.status) && t->head.headers.contains("Location");
    // A proxy's demand for credentials is never the answer (the exchange fails if it stays).
    t->proxyAsks = t->proxied && t->head.status == 407;
    if (!t->redirecting && !t->proxyAsks && !(*t->sink)(t->head, {})) {
      t->stoppedBySink = true;
      return 0;  // a short count makes libcurl stop
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->head.headers[canonicalHeaderKey(trimSpace(line.substr(0, colon)))].push_back(
        std::string(trimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  // A redirect's own body is never wanted, nor a proxy's.
  if (t->redirecting || t->proxyAsks) return chunk.size();
  if (!(*t->sink)(t->head, chunk)) {
    t->stoppedBySink = true;
    return chunk.size() == 0 ? 1 : 0;  // any short count makes libcurl stop
  }
  return chunk.size();
}

// libcurl's progress callback: a non-zero answer stops the transfer.
int abandoned(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Every TLS connection's trust is the trust unit's, libcurl's as the tunnel's: libcurl loads
// no CA of its own, and the context it makes is handed over before its first handshake.
// libcurl checks the server's name itself, after the handshake.
CURLcode useQzTrust(CURL*, void* sslCtx, void*) {
  trust::useSystemTrust(static_cast<SSL_CTX*>(sslCtx));
  return CURLE_OK;
}

}  // namespace

void setTrustStore(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useQzTrust);
}

// The one proxy decision, handed to libcurl explicitly so that it reads no variable of its own;
// the tunnel's route is libcurl's too, with the same options.
void setProxy(CURL* h, const std::optional<proxy::Proxy>& via) {
  if (!via) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct
    return;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, via->address().c_str());  // libcurl keeps a copy
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");                    // already decided
  if (via->hasCredentials()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, via->user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, via->password.c_str());
    // Negotiate would pick the user's own login and leave the URL's credentials unsent.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
  } else {
    // No credentials in the setting: the user's own login, when the proxy asks for it.
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
  }
}

std::vector<std::string> proxySchemes(CURL* h) {
  long avail = 0;
  curl_easy_getinfo(h, CURLINFO_PROXYAUTH_AVAIL, &avail);
  std::vector<std::string> out;
  const std::pair<long, const char*> names[] = {
      {static_cast<long>(CURLAUTH_BASIC), "Basic"},
      {static_cast<long>(CURLAUTH_DIGEST), "Digest"},
      {static_cast<long>(CURLAUTH_NTLM), "NTLM"},
      {static_cast<long>(CURLAUTH_NEGOTIATE), "Negotiate"}};
  for (const auto& [bit, name] : names) {
    if (avail & bit) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> proxyRefusal(CURL* h, const proxy::Proxy& via, std::string_view target,
                                        int answerStatus) {
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == 407 || (connectCode == 0 && answerStatus == 407)) {
    return proxy::authRequired(via, proxySchemes(h));
  }
  if (connectCode >= 300) return proxy::refused(via, target, statusText(int(connectCode)));
  return std::nullopt;
}

namespace {

void setMethodAndBody(CURL* h, const HttpRequest& req) {
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
}

Result<CurlPtr<curl_slist>> headerList(const HttpRequest& req) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = add("Expect:");  // no 100-continue round trip before a large body
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  CurlPtr<curl_slist> owned(list);
  if (!ok) return fail("out of memory building the request headers");
  return owned;
}

// The origin of an absolute URL: scheme, host and port, each in the form that compares
// (lower case, the scheme's default port written out); empty when it has no host.
std::string originOf(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || !value) {
      curl_free(value);
      return {};
    }
    out += std::string(value) + " ";
    curl_free(value);
  }
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The token follows a redirect only to the same origin: another port is another server, and
// another scheme could carry it in clear text.
bool credentialMayGo(const std::string& fromURL, const std::string& toURL) {
  std::string from = originOf(fromURL);
  return !from.empty() && from == originOf(toURL);
}

// The next request of a redirect chain: 301, 302 and 303 turn it into a GET without body
// (a HEAD stays a HEAD); 307 and 308 repeat it with its method and body.
HttpRequest redirected(const HttpRequest& prev, int status, const std::string& location) {
  HttpRequest next = prev;
  next.url = location;
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "HEAD") next.method = "GET";
    next.body.clear();
  }
  if (!credentialMayGo(prev.url, location)) {
    std::erase_if(next.headers, [](const auto& h) { return equalFold(h.first, "Authorization"); });
  }
  return next;
}

Failure transportFailure(const HttpRequest& req, std::string cause) {
  return Failure{
      false, Error{ErrorKind::plain, methodWord(req.method) + " " + quote(redactPassword(req.url)) +
                                         ": " + std::move(cause)}};
}

// One request of a chain on handle e, within limit. The answer's head (and, through the
// sink, its body unless it is a redirect to follow); location is set for such a redirect.
std::expected<HttpResponse, Failure> exchangeOnce(CURL* e, const HttpRequest& req,
                                                  const BodySink& sink,
                                                  std::chrono::milliseconds limit,
                                                  std::string& location) {
  CurlPtr<CURLU> url(curl_url());
  if (!url) return std::unexpected(Failure{true, Error{ErrorKind::plain, "out of memory"}});
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Failure{
        true, Error{ErrorKind::plain,
                    "parse " + quote(redactPassword(req.url)) + ": " + curl_url_strerror(rc)}});
  }
  auto headers = headerList(req);
  if (!headers) return std::unexpected(Failure{true, headers.error()});
  auto via = proxy::forURL(req.url);
  if (!via) return std::unexpected(transportFailure(req, via.error().msg));

  char errorText[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.sink = &sink;
  t.proxied = via->has_value();
  // Every request of a chain starts from clean options; the connection cache stays.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: exchanges run on many threads
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not the answer
  setTrustStore(e);
  setProxy(e, *via);
  setMethodAndBody(e, req);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (req.abandon) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, abandoned);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.abandon));
  }

  CURLcode rc = curl_easy_perform(e);
  // A proxy's refusal is told as the proxy's, whether it answered a CONNECT or the request.
  if (*via) {
    auto refusal = proxyRefusal(e, **via, proxy::connectTarget(req.url), t.head.status);
    if (refusal) return std::unexpected(transportFailure(req, std::move(*refusal)));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedBySink)) {
    // libcurl's own text may quote a URL whole, with its user information.
    return std::unexpected(transportFailure(
        req, redactPassword(errorText[0] ? trimSpace(errorText) : curl_easy_strerror(rc))));
  }
  location.clear();
  char* next = nullptr;
  if (t.redirecting && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
    location = next;
  }
  return std::move(t.head);
}

// One exchange, following redirects itself: libcurl would keep a method such as DELETE
// across a 302, where the ordinary policy turns it into a GET.
std::expected<HttpResponse, Failure> exchange(const HttpClient& client, const HttpRequest& first,
                                              const BodySink& sink) {
  initCurlOnce();
  CurlPtr<CURL> h(curl_easy_init());
  if (!h) return std::unexpected(Failure{true, Error{ErrorKind::plain, "out of memory"}});
  auto limit = clientLimit(client);
  if (first.timeout.count() > 0 && first.timeout < limit) limit = first.timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  HttpRequest req = first;
  for (long redirects = 0;; ++redirects) {
    // The first exchange gets the whole limit; each redirect what is left of it.
    auto left = redirects == 0 ? limit
                               : std::chrono::ceil<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now());
    std::string location;
    auto r = exchangeOnce(h.get(), req, sink, left, location);
    if (!r || location.empty()) return r;
    if (redirects == maxRedirects) {
      return std::unexpected(transportFailure(
          req, "Maximum (" + std::to_string(maxRedirects) + ") redirects followed"));
    }
    // Only http and https are spoken, also after a redirect (the next request says so).
    req = redirected(req, r->status, location);
  }
}

Result<HttpResponse> finish(std::expected<HttpResponse, Failure> r, std::string body) {
  if (!r) return fail(std::move(r.error().error));
  r->body = std::move(body);
  return std::move(*r);
}

// The part of a refused credential's body that is read at most.
constexpr size_t unauthorizedLimit = 4096;

// The service's "error" text from a failure's body; empty when there is none.
std::string serviceError(std::string_view body) {
  auto v = json::parseFirst(body);
  if (!v) return {};
  std::string text;
  json::Reader(*v, "errorBody").field("error", text);
  return text;
}

// One REST exchange with the service: the client, the headers, and the error table.
// wantBody: a successful answer's body is read (otherwise the transfer stops at it). limit,
// when set, tightens the client's overall time limit.
Result<HttpResponse> send(const Common& c, std::string_view method, std::string_view path,
                          const json::Value* in, bool wantBody,
                          const std::atomic<bool>* abandon = nullptr,
                          std::chrono::milliseconds limit = {}) {
  bool replay = method == "POST" && endsWith(path, "/replay");
  const HttpClient& client = replay ? replayClient : apiClient;
  HttpRequest req;
  req.method = std::string(method);
  req.url = c.server + std::string(path);
  req.timeout = limit;
  if (in) req.body = json::write(*in);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent()}};
  if (!c.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.token);
  req.abandon = abandon;

  std::string body;
  BodySink sink = [&body, wantBody](const HttpResponse& head, std::string_view chunk) {
    if (head.status < 300) {
      if (!wantBody) return false;
      body.append(chunk);
      return true;
    }
    if (head.status == 401) {
      body.append(chunk.substr(0, unauthorizedLimit - body.size()));
      return body.size() < unauthorizedLimit;
    }
    body.append(chunk);
    return true;
  };
  auto r = exchange(client, req, sink);
  if (!r) {
    if (r.error().badURL) return fail(std::move(r.error().error));
    std::string msg = "can't reach " + redactPassword(c.server) + ": " + r.error().error.msg;
    std::string builtIn = defaultServer;
    while (!builtIn.empty() && builtIn.back() == '/') builtIn.pop_back();
    if (c.server == builtIn) {
      msg += "\nIf you use another server, pass --server <url> or set DUSKFERRY_SERVER";
    }
    return fail(std::move(msg));
  }
  HttpResponse resp = std::move(*r);
  resp.body = std::move(body);
  if (resp.status == 401) return authError(unauthorized(resp.body));
  if (resp.status < 300) return resp;
  std::string text = serviceError(resp.body);
  if (text.empty()) text = resp.statusText;
  // Errors are shown on standard error: there, on a terminal, not even a line feed of the
  // service's text passes raw.
  text = safeOnStderr(text);
  if (resp.status == 402) {
    return fail(text + "\nPlans: " + redactPassword(c.server) + "/app/settings/billing");
  }
  return fail(std::move(text));
}

}  // namespace

Result<HttpResponse> httpDo(const HttpClient& client, const HttpRequest& req,
                            const std::function<bool(std::string_view)>& onBody) {
  std::string body;
  BodySink sink;
  if (onBody) {
    // The empty chunk that announces the head is not body.
    sink = [&onBody](const HttpResponse&, std::string_view chunk) {
      return chunk.empty() || onBody(chunk);
    };
  } else {
    sink = [&body](const HttpResponse&, std::string_view chunk) {
      body.append(chunk);
      return true;
    };
  }
  auto r = exchange(client, req, sink);
  return finish(std::move(r), std::move(body));
}

Result<HttpResponse> httpDo(const HttpClient& client, const HttpRequest& req,
                            const BodySink& onBody) {
  return finish(exchange(client, req, onBody), {});
}

Status call(const Common& c, std::string_view method, std::string_view path,
            const json::Value* in) {
  auto r = send(c, method, path, in, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<json::Value> callJSON(const Common& c, std::string_view method, std::string_view path,
                             const json::Value* in, const std::atomic<bool>* abandon) {
  auto r = send(c, method, path, in, true, abandon);
  if (!r) return fail(std::move(r.error()));
  return json::parseFirst(r->body);
}

Result<json::Value> callJSON(const Common& c, std::string_view method, std::string_view path,
                             std::chrono::milliseconds limit, const json::Value* in) {
  auto r = send(c, method, path, in, true, nullptr, limit);
  if (!r) return fail(std::move(r.error()));
  return json::parseFirst(r->body);
}

CallValue serviceCaller(const Common& c, const std::atomic<bool>* abandon) {
  return [c, abandon](std::string_view method, const std::string& path, const json::Value* body) {
    return callJSON(c, method, path, body, abandon);
  };
}

std::string unauthorized(std::optional<std::string_view> body) {
  std::string error;
  bool notInvited = false;
  if (body) {
    if (auto v = json::parseFirst(body->substr(0, unauthorizedLimit))) {
      json::Reader r(*v, "unauthorizedBody");
      r.field("error", error).field("not_invited", notInvited);
      if (!r.ok()) {
        error.clear();
        notInvited = false;
      }
    }
  }
  if (notInvited && !error.empty()) return safe(error).str();
  return "not signed in, or the token was revoked. Run: qz login";
}

std::string deviceName() {
  auto host = platform::hostName();
  if (!host || host->empty()) return "cli";
  return host->substr(0, host->find('.'));
}

Status openBrowser(const std::string& url) {
  // Only a web page is opened: a link from the service must not start any other
  // protocol handler on this machine.
  initCurlOnce();
  CurlPtr<CURLU> u(curl_url());
  char* scheme = nullptr;
  bool web = u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
             curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
             (equalFold(scheme, "http") || equalFold(scheme, "https"));
  curl_free(scheme);
  if (!web) return fail("not a web link: " + quote(url));
  return platform::openURL(url);
}

std::string userAgent() {
  return std::string("duskferry-cli/") + buildVersion;
}

void setClientTimeoutForTesting(const HttpClient& client, std::chrono::milliseconds limit) {
  if (&client == &apiClient) apiLimitOverride = limit.count();
  if (&client == &replayClient) replayLimitOverride = limit.count();
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

std::string statusText(int code) {
  static const std::pair<int, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : phrases) {
    if (c == code) return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code);
}

}  // namespace qz
