#pragma once
// The one routine through which every REST call to the service passes, and the HTTP client
// under it (libcurl) that the release check and download use directly.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace qz {

// A shared HTTP client setting: one overall time limit for the whole exchange (connect,
// send, wait, read the body, redirects included). Redirects are followed at most 10 times
// (301/302/303 turn into a GET without body; Authorization goes only to the same origin:
// scheme, host and port unchanged); no cookies.
struct HttpClient {
  std::chrono::milliseconds timeout;
};
extern const HttpClient apiClient;     // 30 s
extern const HttpClient replayClient;  // 45 s, for POSTs to paths ending in "/replay"

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A tighter overall limit than the client's (0: the client's own).
  std::chrono::milliseconds timeout{0};
  // When set and it turns true (from another thread), the exchange gives up within about a
  // second, as a transport failure.
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // as the answer gave it, e.g. "500 Internal Server Error"
  json::HeaderMap headers;
  std::string body;  // empty when onBody consumed it
};

// One exchange. Without onBody the body is collected whole; with it, each chunk is handed to
// onBody as it arrives, and returning false stops the transfer (the exchange then succeeds
// with what was delivered). A transport failure (no answer) is an Error whose message
// names the method, the URL and the cause, e.g.
//   Get "https://x/api/cli/whoami": Could not resolve host: x
Result<HttpResponse> httpDo(const HttpClient& client, const HttpRequest& req,
                            const std::function<bool(std::string_view)>& onBody = {});
// The same, for a caller that must see the answer's status and headers before its body
// (to stream only a success to a file, or to bound what an error makes it read): each chunk
// comes with the final response's head (status, statusText, headers; body still empty).
// The first call comes as soon as the head is complete, with an empty chunk, so a caller
// knows the answer began even when its body then breaks off.
using BodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;
Result<HttpResponse> httpDo(const HttpClient& client, const HttpRequest& req,
                            const BodySink& onBody);

// The status code and its standard reason phrase, e.g. "404 Not Found" (the code alone
// when the code has none): the status text of an answer that carries no phrase (HTTP/2).
std::string statusText(int code);
// A header name in its canonical form, e.g. "content-length" -> "Content-Length".
std::string canonicalHeaderKey(std::string_view name);

// A REST call whose answer body is not needed (success: any status below 300).
Status call(const Common& c, std::string_view method, std::string_view path,
            const json::Value* in = nullptr);
// A REST call that decodes one JSON value from a successful answer; an empty body fails
// with the decoder's end-of-input error. Records are then read with json::Reader.
// With abandon, a call that another thread no longer wants ends early (see HttpRequest).
Result<json::Value> callJSON(const Common& c, std::string_view method, std::string_view path,
                             const json::Value* in = nullptr,
                             const std::atomic<bool>* abandon = nullptr);
// The same within limit, when it is tighter than the client's own (a check that must end soon).
Result<json::Value> callJSON(const Common& c, std::string_view method, std::string_view path,
                             std::chrono::milliseconds limit, const json::Value* in = nullptr);

// One REST call whose JSON answer is handed on as a generic value: the seam through which
// the commands and the MCP tools reach the service, and where tests put a fake service.
using CallValue = std::function<Result<json::Value>(
    std::string_view method, const std::string& path, const json::Value* body)>;
// callJSON with these settings (a copy), abandoned as callJSON's abandon says.
CallValue serviceCaller(const Common& c, const std::atomic<bool>* abandon = nullptr);

// The message of a refused credential, from a 401 body (which may be absent).
std::string unauthorized(std::optional<std::string_view> body);
// The machine's short name: the host name up to the first ".", or "cli".
std::string deviceName();
// Opens an http or https URL in the browser without waiting; any other URL is refused.
Status openBrowser(const std::string& url);

// The user agent of every call and of the tunnel handshake.
std::string userAgent();

// Tests shorten a client's overall limit here instead of waiting for it (0 restores it).
void setClientTimeoutForTesting(const HttpClient& client, std::chrono::milliseconds limit);

}  // namespace qz
