#pragma once
// What `qz doctor` found: one record per step between this machine and the service, its two
// printed forms (for a person, and JSON for a support ticket), and the rules that name a
// failure's likely cause and the next thing to try. Nothing here touches the network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::doctor {

enum class Mark { ok, warning, failed, skipped };

struct Step {
  std::string section;  // "Settings", "This qz", "Name and route", "Proxy", "TLS", ...
  std::string name;     // "config file", "token", "TCP", ...
  Mark mark = Mark::ok;
  std::string found;   // what was found; may hold text from the network
  std::string advice;  // failed or warning: the likely cause and the next thing to try
  std::optional<std::chrono::milliseconds> took;  // for the steps that wait on something
};

struct Report {
  std::vector<Step> steps;
  // No step failed, so listen has what it needs; warnings do not count.
  bool listenWouldWork() const;
};

// A step that did not run because an earlier one, named by after, failed.
Step skipped(std::string section, std::string name, std::string_view after);

// A heading per section, then one line per step (mark, name, what was found, the time it
// took) and its advice on the line below; a last line says whether listen would work. On a
// terminal, text from the network is made safe to print.
std::string renderText(const Report& r, bool terminal);
// One object: "listen_would_work", "version" and "steps" (each with "section", "step",
// "result" of ok, warning, failed or skipped, "found", and "advice" and "ms" where there are).
std::string renderJSON(const Report& r);

// The kinds of trouble the steps recognise.
enum class Problem {
  configUnreadable,
  notSignedIn,
  badProxySetting,
  proxyScheme,
  nameUnresolved,
  proxyNameUnresolved,
  connectRefused,
  connectTimedOut,
  proxyUnreachable,
  proxyAuthSession,
  proxyAuthMissing,
  proxyCredentialsRefused,
  proxyRefused,
  certificateUntrusted,
  certificateName,
  certificateTime,
  tlsFailed,
  inspectedRoot,
  tokenRefused,
  serviceFailed,
  tunnelRefused,
  tunnelNoEndpoint,
  tunnelNotUpgraded,
  tunnelCut,
  pingUnanswered,
  clockOff,
  releaseUnknown,
  newerBuild,
  localNothing,
  localHttps,
  localNotHttp,
};

// What a rule's text names.
struct Facts {
  std::string host;    // the service's host (or the proxy's, for its own name)
  std::string port;    // the service's port, or the local server's
  std::string server;  // the service's URL, credentials hidden
  std::string proxy;   // the proxy, credentials hidden
  // Where the proxy setting came from: a variable's name, or the system settings.
  std::string source;
  std::vector<std::string> schemes;  // what the proxy's challenges asked for
  std::string detail;                // the error, the status, the version found
  bool windows = false;              // the rules for Windows (its sign-in, its stores)

  static Facts of(std::string detail) {
    Facts f;
    f.detail = std::move(detail);
    return f;
  }
};

// The likely cause and the next thing to try, as one line.
std::string advice(Problem p, const Facts& f);

// The proxy's answer to a CONNECT that refused it: a sign-in it asks for (407) or a refusal.
Problem proxyRefusal(int status, const std::vector<std::string>& schemes, bool credentials);
// The service's answer to the tunnel's upgrade, when it was not one.
Problem handshakeRefusal(int status);
// A TLS handshake's failure, from its message (OpenSSL's verification wording).
Problem tlsFailure(std::string_view message);

// The URL with its user information (user and password) replaced by "***".
std::string hideCredentials(std::string_view url);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; nothing when it is not one.
std::optional<int64_t> parseHttpDate(std::string_view text);
// The step of the clock: how far this machine's clock is from the service's Date, a warning
// beyond a minute.
Step clockStep(int64_t localUnix, std::optional<int64_t> serviceUnix);

// How one loopback address of "localhost" answered on the local port.
struct LocalAnswer {
  std::string address;  // "::1", "127.0.0.1"
  enum class Kind { refused, http, https, other } kind = Kind::refused;
};
// The local server's step from the answers of each loopback address, IPv6 first.
Step localStep(int port, const std::vector<LocalAnswer>& answers, bool windows);

}  // namespace qz::doctor
