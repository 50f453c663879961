/*
 * Turns the outcomes of connection checks into findings a user can act on, printed as text or
 * JSON. Callers pass in what they observed, such as a status, an error message, a date or the
 * answers on a port; no connection is opened here. proxyRefusal, handshakeRefusal and tlsFailure
 * sort a raw outcome into a Problem, and advice words that Problem with the values in Facts.
 * clockStep, localStep and skipped build finished Steps, which the renderers print in the order
 * the Report holds them. The functions keep no state between calls, so a Step depends on its
 * arguments alone.
 */
#include "doctor.hpp"

#include <algorithm>
#include <cstdlib>

#include "color.hpp"
#include "json.hpp"
#include "listener.hpp"
#include "safe.hpp"
#include "text.hpp"
#include "timestamp.hpp"
#include "version.hpp"

namespace qz::doctor {

namespace {

// Where the proxy setting is changed: the variable it came from, or the one to set.
std::string proxyVariable(const Facts& f) {
  // An underscore tells a variable name such as HTTPS_PROXY or all_proxy from any other kind of
  // source, which a user could not set as a variable; those get HTTPS_PROXY instead.
  return f.source.find('_') != std::string::npos ? f.source : std::string("HTTPS_PROXY");
}

// The proxy's URL with a user and password in it, as an example.
std::string withUser(std::string_view proxyURL) {
  size_t sep = proxyURL.find("://");
  size_t at = sep == std::string_view::npos ? 0 : sep + 3;
  return std::string(proxyURL.substr(0, at)) + "user:password@" + std::string(proxyURL.substr(at));
}

// HTTP scheme names are case-insensitive, hence equalFold. The whole string is compared, so the
// list must hold bare names: an entry like "Basic realm=x" would not match "Basic".
bool asks(const std::vector<std::string>& schemes, std::string_view scheme) {
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return equalFold(s, scheme); });
}

// The strongest sign-in a proxy asked for that a logged-on Windows user would answer.
std::string sessionScheme(const std::vector<std::string>& schemes) {
  // NTLM is returned without a test, even for an empty list. That holds because proxyRefusal picks
  // proxyAuthSession only when NTLM or Negotiate was asked for.
  if (asks(schemes, "Negotiate")) return "Negotiate (Kerberos)";
  return "NTLM";
}

// How a mark is printed and named in JSON, in the order of Mark.
struct MarkForm {
  std::string_view text;
  std::string (*paint)(std::string_view);
  std::string_view result;
};
// Rows are found by position, so a new Mark value needs its row at the same place here. The result
// words go into the JSON output, where scripts may depend on them.
constexpr MarkForm markForms[] = {
    {"\u2713", green, "ok"},
    {"!", yellow, "warning"},
    {"\u2717", red, "failed"},
    {"-", dim, "skipped"},
};
// The cast has no range check: a Mark without a row would read past the end of the table.
const MarkForm& form(Mark m) {
  return markForms[static_cast<size_t>(m)];
}

// renderText passes found and advice through here, since both can carry values from outside the
// program. Section and step names are printed as they are.
std::string shown(std::string_view text, bool terminal) {
  return terminal ? safe(text).str() : std::string(text);
}

constexpr size_t nameWidth = 13;

}  // namespace

// Only a failed step counts against listen; warnings and skipped steps do not. A report with no
// steps gives true.
bool Report::listenWouldWork() const {
  return std::none_of(steps.begin(), steps.end(),
                      [](const Step& s) { return s.mark == Mark::failed; });
}

// Records a check that could not run because the one named by after failed: "proxy" gives
// "skipped: proxy failed". It carries no advice, and its mark does not affect listenWouldWork, so
// the failed step itself must be in the report too.
Step skipped(std::string section, std::string name, std::string_view after) {
  Step s;
  s.section = std::move(section);
  s.name = std::move(name);
  s.mark = Mark::skipped;
  s.found = "skipped: " + std::string(after) + " failed";
  return s;
}

std::string renderText(const Report& r, bool terminal) {
  std::string out;
  std::string section;
  for (const Step& s : r.steps) {
    // A heading is printed whenever the section differs from the previous step's, so steps of one
    // section must be adjacent or its heading appears again. The blank line is left out before the
    // first heading.
    if (s.section != section) {
      section = s.section;
      out += (out.empty() ? "" : "\n") + bold(section) + "\n";
    }
    std::string name = s.name;
    // Only shorter names are resized, because resize would cut a longer one. "clock" gets 8 spaces
    // to reach 13; a longer name just pushes its finding to the right.
    if (name.size() < nameWidth) name.resize(nameWidth, ' ');
    out +=
        "  " + form(s.mark).paint(form(s.mark).text) + " " + name + " " + shown(s.found, terminal);
    if (s.took) out += "  " + dim(formatMS(s.took->count()));
    out += "\n";
    if (!s.advice.empty()) {
      std::string text = shown(s.advice, terminal);
      out += "      " +
             (s.mark == Mark::failed ? red("\u2192 " + text) : yellow("\u2192 " + text)) + "\n";
    }
  }
  // A failure is said by the command's error line.
  if (r.listenWouldWork()) out += "\n" + green("\u2713") + " qz listen would work\n";
  return out;
}

// Text goes in without the terminal treatment renderText can apply. "advice" and "ms" appear only
// when the step has them, so a reader must treat both keys as optional.
std::string renderJSON(const Report& r) {
  json::Array steps;
  for (const Step& s : r.steps) {
    json::Object o;
    o["section"] = s.section;
    o["step"] = s.name;
    o["result"] = form(s.mark).result;
    o["found"] = s.found;
    if (!s.advice.empty()) o["advice"] = s.advice;
    if (s.took) o["ms"] = static_cast<int64_t>(s.took->count());
    steps.push_back(std::move(o));
  }
  json::Object top;
  top["listen_would_work"] = r.listenWouldWork();
  top["version"] = buildVersion;
  top["steps"] = std::move(steps);
  return json::write(top, true) + "\n";
}

// Facts fields change meaning with the Problem: detail may be an error text, a clock difference, a
// root's name or a build. The caller must fill those that the matching case prints, as an empty
// one leaves a gap in the sentence. Values are inserted as given; a password in proxy is not
// masked here.
std::string advice(Problem p, const Facts& f) {
  // Built for every Problem, though only some cases print it. localStep sets no host, so there it
  // is just ":3000" for port 3000, and the local cases use f.port instead.
  const std::string target = f.host + ":" + f.port;
  switch (p) {
    case Problem::configUnreadable:
      return "the configuration file cannot be read (" + f.detail +
             "): correct or remove it, then run qz login";
    case Problem::notSignedIn:
      return "no token for " + f.server + ": run qz login, or set DUSKFERRY_TOKEN";
    case Problem::badProxySetting:
      return "the proxy setting is not a proxy URL (" + f.detail + "): correct it, as in " +
             "http://proxy.example:8080";
    case Problem::proxyScheme:
      return "the tunnel goes only through http://, https:// and socks proxies, and " + f.proxy +
             " (" + f.source +
             ") is not one: set the proxy variable to such a proxy of the network";
    case Problem::nameUnresolved:
      return "the name " + f.host + " does not resolve here (" + f.detail +
             "): check the server URL; on a network that only goes out through a proxy, set "
             "HTTPS_PROXY to it";
    // Here host holds the proxy's name, not the server's, and source says which setting to check.
    case Problem::proxyNameUnresolved:
      return "the proxy's name " + f.host + " does not resolve (" + f.detail + "): check " +
             f.source + ", or whether this machine is on the network that has the proxy";
    case Problem::connectRefused:
      return "nothing accepts connections at " + target +
             ": check the port in the server URL, or try again later";
    case Problem::connectTimedOut:
      return target +
             " does not answer: a firewall may drop the connection; on a company "
             "network, set HTTPS_PROXY to the company's proxy";
    case Problem::proxyUnreachable:
      return "the proxy " + f.proxy + " (" + f.source + ") cannot be reached (" + f.detail +
             "): check its address and port, or whether this machine is on its network";
    case Problem::proxyAuthSession:
      // Only Windows has a signed-in session that could answer these schemes, so elsewhere
      // user:password is the one way offered.
      if (f.windows) {
        return "the proxy asks for " + sessionScheme(f.schemes) +
               " and no Windows sign-in was available: put user:password in " + proxyVariable(f) +
               ", or run from a signed-in session";
      }
      return "the proxy asks for " + sessionScheme(f.schemes) +
             ", a Windows sign-in: put user:password in " + proxyVariable(f);
    case Problem::proxyAuthMissing:
      return "the proxy asks for a user and password: put them in " + proxyVariable(f) +
             ", as in " + withUser(f.proxy);
    case Problem::proxyCredentialsRefused:
      return "the proxy refused the user and password in " + proxyVariable(f) +
             ": check them (characters such as @ : / written percent-encoded)";
    case Problem::proxyRefused:
      return "the proxy refuses connections to " + target + " (" + f.detail +
             "): ask the network's administrators to allow it";
    case Problem::certificateUntrusted:
      return f.windows ? "Windows does not trust the server's certificate: on a network that "
                         "inspects TLS, have the company's root certificate installed in the "
                         "trusted roots; otherwise check the server URL"
                       : "the system bundle does not trust the server's certificate: on a "
                         "network that inspects TLS, add the company's root certificate to it "
                         "(or name it in SSL_CERT_FILE); otherwise check the server URL";
    case Problem::certificateName:
      return "the certificate is not for " + f.host +
             ": check the server URL, or whether something on the way answers in its place";
    case Problem::certificateTime:
      return "the certificate is outside its validity period: check this machine's date and "
             "time";
    case Problem::tlsFailed:
      return "the TLS handshake failed (" + f.detail +
             "): something on the way may interfere with it; try another network";
    case Problem::inspectedRoot:
      return "the chain ends at " + f.detail +
             ", not one of the system's public roots: typical of a company proxy that inspects "
             "TLS, which breaks WebSockets on some networks; if qz listen cannot stay connected, "
             "ask for " +
             f.host + " to be exempted from inspection";
    case Problem::tokenRefused:
      return "the service refused the token: run qz login";
    case Problem::serviceFailed:
      return "the service's API did not answer as it should (" + f.detail +
             "): check the server URL, or try again later";
    case Problem::tunnelRefused:
      return "the service refuses the tunnel (" + f.detail +
             "): see qz endpoints, and the plan at " + f.server + "/app/settings/billing";
    case Problem::tunnelNoEndpoint:
      return "the account has no such endpoint: see qz endpoints";
    case Problem::tunnelNotUpgraded:
      return "the WebSocket upgrade was answered " + f.detail +
             ": something on the way does not pass WebSockets on; ask for " + f.host +
             " to be allowed, or try another network";
    case Problem::tunnelCut:
      return "the connection ended during the WebSocket upgrade (" + f.detail +
             "): something on the way may not pass WebSockets on; try another network";
    case Problem::pingUnanswered:
      return "the tunnel opened but the ping went unanswered (" + f.detail +
             "): something on the way holds WebSocket traffic; try another network";
    case Problem::clockOff:
      return "this machine's clock is " + f.detail +
             " off the service's: set the time "
             "automatically (signatures and sign-in links depend on it)";
    case Problem::releaseUnknown:
      return "the download area could not be read (" + f.detail + "): qz upgrade --check says more";
    case Problem::newerBuild:
      // For this Problem source holds the command that upgrades, not a proxy variable; when empty,
      // qz upgrade is named.
      return "a newer build (" + f.detail + ") is published: run " +
             (f.source.empty() ? std::string("qz upgrade") : f.source);
    case Problem::localNothing:
      return "nothing answers on port " + f.port +
             " of localhost: start your server, or give qz listen the port it uses";
    case Problem::localHttps:
      return "the server on port " + f.port + " speaks HTTPS: run qz listen " + f.port + " --https";
    case Problem::localNotHttp:
      return "what answers on port " + f.port +
             " does not speak HTTP: check that the port is your web server's";
  }
  // Reached when no case matched. Both renderers leave out empty advice, so such a step still
  // prints, only without a hint.
  return {};
}

// Only 407 is about signing in; any other status means the proxy will not make the connection.
// With credentials already sent, a 407 means they were refused, whatever the schemes. Without
// them, {"NTLM"} gives proxyAuthSession, while {"Basic", "NTLM"} or an empty list gives
// proxyAuthMissing.
Problem proxyRefusal(int status, const std::vector<std::string>& schemes, bool credentials) {
  if (status != 407) return Problem::proxyRefused;
  if (credentials) return Problem::proxyCredentialsRefused;
  // Basic and Digest both take a user and password, so if either is offered the simpler advice
  // wins over a Windows sign-in.
  bool basic = asks(schemes, "Basic") || asks(schemes, "Digest");
  if (!basic && (asks(schemes, "NTLM") || asks(schemes, "Negotiate"))) {
    return Problem::proxyAuthSession;
  }
  return Problem::proxyAuthMissing;
}

// Sorts the status that answered the WebSocket upgrade. The three named ones are read as the
// service's own refusals; the rest, such as 200 or 502, suggest that something on the way did not
// pass the upgrade on.
Problem handshakeRefusal(int status) {
  switch (status) {
    case 401:
      return Problem::tokenRefused;
    case 403:
      return Problem::tunnelRefused;
    case 404:
      return Problem::tunnelNoEndpoint;
    default:
      return Problem::tunnelNotUpgraded;
  }
}

// Matches wording from the TLS library's error text, case-sensitively. The order matters: a
// message can hold both a general and a specific part, so "certificate verify failed: certificate
// has expired" must reach the time test before the general one, or the advice would be about
// trust.
Problem tlsFailure(std::string_view message) {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("hostname mismatch") || has("IP address mismatch") || has("bad host name")) {
    return Problem::certificateName;
  }
  if (has("certificate has expired") || has("not yet valid")) return Problem::certificateTime;
  if (has("certificate verify failed") || has("local issuer") || has("self-signed") ||
      has("self signed") || has("unable to get")) {
    return Problem::certificateUntrusted;
  }
  // No known certificate wording was found, so the failure is put down to the handshake itself.
  return Problem::tlsFailed;
}

std::string hideCredentials(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  // The last @ is used because a password may hold an unescaped one; stopping at the first would
  // leave the rest of it visible. The position is relative to start, which is added back below.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  // IMF-fixdate, the only form a server may send: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = trimSpace(text);
  // The fixed length makes all the offsets used below valid. The weekday is not checked against
  // the date.
  if (text.size() != 29 || text[3] != ',' || text.substr(25) != " GMT") return std::nullopt;
  std::string_view month = text.substr(8, 3);
  auto m = std::find(std::begin(months), std::end(months), month);
  if (m == std::end(months)) return std::nullopt;
  char stamp[32];
  // Rearranges the fields for parseTimestamp: the example above becomes 1994-11-06T08:49:37Z. The
  // precisions bound each read, needed because a string_view has no terminator. Only the month has
  // been checked by now; day, year and time are left to parseTimestamp.
  std::snprintf(stamp, sizeof stamp, "%.4s-%02d-%.2sT%.8sZ", text.data() + 12,
                static_cast<int>(m - std::begin(months)) + 1, text.data() + 5, text.data() + 17);
  auto t = parseTimestamp(stamp);
  if (!t) return std::nullopt;
  return t->unixSeconds;
}

// Never sets a failed mark, so a wrong clock alone does not make listenWouldWork false. Up to 1
// second counts as in step, 2 to 60 are reported without a warning, and from 61 the step warns
// with advice.
Step clockStep(int64_t localUnix, std::optional<int64_t> serviceUnix) {
  Step s;
  s.section = "Service";
  s.name = "clock";
  if (!serviceUnix) {
    s.found = "not compared: the service sent no Date";
    return s;
  }
  // Positive means this machine is ahead of the service.
  int64_t diff = localUnix - *serviceUnix;
  int64_t off = diff < 0 ? -diff : diff;
  // Minutes are rounded down and start at 120 seconds: 119 shows as "119 s", 179 as "2 min".
  std::string amount = off < 120 ? std::to_string(off) + " s" : std::to_string(off / 60) + " min";
  if (off <= 1) {
    s.found = "in step with the service's";
    return s;
  }
  s.found = amount + (diff > 0 ? " ahead of" : " behind") + " the service's";
  if (off > 60) {
    s.mark = Mark::warning;
    s.advice = advice(Problem::clockOff, Facts::of(amount));
  }
  return s;
}

// Sums up what answered on each loopback address. One HTTP answer is enough to pass; otherwise
// HTTPS outranks other answers, as its fix is the most specific, and nothing at all comes last. An
// empty list also ends as failed with localNothing.
Step localStep(int port, const std::vector<LocalAnswer>& answers, bool windows) {
  Step s;
  s.section = "Local server (port " + std::to_string(port) + ")";
  s.name = "localhost";
  Facts f;
  f.port = std::to_string(port);
  f.windows = windows;
  std::string found;
  // Each points at the first answer of its kind inside answers, which outlives the function's use
  // of them.
  const LocalAnswer* http = nullptr;
  const LocalAnswer* https = nullptr;
  const LocalAnswer* other = nullptr;
  for (const LocalAnswer& a : answers) {
    std::string what;
    switch (a.kind) {
      case LocalAnswer::Kind::refused:
        what = "nothing";
        break;
      case LocalAnswer::Kind::http:
        what = "HTTP";
        if (!http) http = &a;
        break;
      case LocalAnswer::Kind::https:
        what = "HTTPS";
        if (!https) https = &a;
        break;
      case LocalAnswer::Kind::other:
        what = "not HTTP";
        if (!other) other = &a;
        break;
    }
    found += (found.empty() ? "" : ", ") + a.address + " " + what;
  }
  s.found = found;
  if (http) {
    // listen tries every loopback address of localhost, so one that answers is enough; where
    // only one does, naming it saves the attempt at the other.
    bool alone = std::count_if(answers.begin(), answers.end(), [](const LocalAnswer& a) {
                   return a.kind == LocalAnswer::Kind::http;
                 }) == 1;
    if (alone && answers.size() > 1)
      s.found += " (--host " + http->address + " goes straight there)";
    return s;
  }
  s.mark = Mark::failed;
  if (https) {
    s.advice = advice(Problem::localHttps, f);
  } else if (other) {
    s.advice = advice(Problem::localNotHttp, f);
  } else {
    s.advice = advice(Problem::localNothing, f);
  }
  return s;
}

}  // namespace qz::doctor
