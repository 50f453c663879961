// qz doctor: every step between this machine and the service, checked in order against the
// real network, each within its own time limit and the whole run within 20 seconds.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "api.hpp"
#include "code_signature.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "connect.hpp"
#include "doctor.hpp"
#include "files.hpp"
#include "flags.hpp"
#include "handshake.hpp"
#include "json.hpp"
#include "listener.hpp"
#include "package_manager.hpp"
#include "proxy.hpp"
#include "proxy_connect.hpp"
#include "proxy_route.hpp"
#include "system_proxy.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "tunnel.hpp"
#include "upgrade.hpp"
#include "version.hpp"
#include "ws_frame.hpp"

namespace qz {

namespace {

using namespace std::chrono_literals;
using namespace doctor;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tunnel::asTuple;
using tunnel::Task;
using ErrorCode = boost::system::error_code;

#ifdef _WIN32
// Tested with a plain if rather than the preprocessor, so both branches are compiled on every
// platform and a Windows-only path cannot go stale unnoticed elsewhere.
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

// The whole run ends by then (with a margin under the 20 s it promises); each step has its own,
// shorter limit within it.
constexpr auto wholeRun = 19s;
// The eight limits from lookupLimit to pingLimit add up to 32 s, well over wholeRun, so they do
// not bound the run by themselves. limit() does that by also cutting a step to the time left
// before end_.
constexpr auto lookupLimit = 3s;
constexpr auto connectLimit = 4s;
constexpr auto proxyLimit = 4s;
constexpr auto tlsLimit = 5s;
constexpr auto restLimit = 5s;
constexpr auto releaseLimit = 3s;
constexpr auto handshakeLimit = 5s;
constexpr auto pingLimit = 3s;
constexpr auto localLimit = 1500ms;
// Two addresses, each asked plain HTTP and perhaps TLS.
constexpr auto localReserve = 4 * localLimit;
// The most of a refused upgrade's answer that is read.
constexpr uint64_t answerLimit = 64u << 10;
// A name with six addresses shows the first four and then ", ...".
constexpr size_t shownAddresses = 4;

std::chrono::milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// The answer to the tunnel's upgrade.
struct Upgrade {
  // Stays 0 when no complete response header arrived, which service() reads as a tunnel that was
  // cut.
  int status = 0;
  // Holds the status line's code and reason or, when status is 0, the transport error or "no
  // answer in time", so it can be printed either way.
  std::string statusText;
  std::string error;  // the service's "error" text of a refusal
  std::optional<int64_t> date;
  bool accepted = false;  // an upgrade the tunnel itself would accept
};

// Runs the steps one after another on a private io_context and collects them in report_. The
// stages hand their results on through members: settings() sets the target, route() the proxy and
// the socket, tls() moves that socket into a stream, and service() talks over whichever of the two
// is there. An object is good for one run, since run() moves the report out.
class Checks {
 public:
  Checks(Common c, std::string endpoint, std::optional<int> port)
      : c_(std::move(c)), endpoint_(std::move(endpoint)), port_(port) {}

  Report run() {
    // The local server's probes keep their own share of the run.
    end_ = Clock::now() + wholeRun - (port_ ? localReserve : 0ms);
    // False means there is no usable server URL. thisQz() still runs then, because only its
    // release step needs the server.
    const bool resolved = settings();
    thisQz(resolved);
    // Each stage needs the one before it: after a failure the rest are shown, not run.
    struct Stage {
      // Returns false when later stages have nothing to work on. A stage that returns false has
      // already recorded its own remaining steps as skipped.
      bool (Checks::*run)();
      const char* section;
      // The names shown as skipped when the stage is not run at all. They have to match the names
      // the stage itself records, or a blocked report would list different steps.
      std::vector<std::string> steps;
    };
    const Stage stages[] = {
        {&Checks::route, "Name and route", {"name", "proxy", "TCP"}},
        {&Checks::proxyStep, "Proxy", {"CONNECT"}},
        {&Checks::tls, "TLS",
         tls_ ? std::vector<std::string>{"handshake", "chain", "verified by"}
              : std::vector<std::string>{"TLS"}},
        {&Checks::service, "Service", {"account", "tunnel", "ping", "clock"}},
    };
    // The first failure blocks all later stages, and each of their steps names lastFailed_ as the
    // reason. When "TCP" fails in route(), for example, CONNECT and the TLS and service steps are
    // all shown as skipped after "TCP".
    bool blocked = !resolved;
    for (const Stage& s : stages) {
      if (blocked) {
        skip(s.section, s.steps, lastFailed_);
      } else if (!(this->*s.run)()) {
        blocked = true;
      }
    }
    // The local server does not depend on the service, so it is probed even when the stages were
    // blocked. Giving the reserve back moves end_ from 13 s to 19 s after the start, which leaves
    // the probes their 6 s however long the stages took.
    if (port_) {
      end_ += localReserve;
      local();
    }
    // Comes last because it rewrites the text of steps already recorded; a step added after it
    // would keep whatever it quotes.
    scrub();
    return std::move(report_);
  }

 private:
  // ---- the record ----

  Step& add(std::string section, std::string name, Mark mark, std::string found,
            std::optional<Clock::time_point> started = std::nullopt) {
    Step s;
    s.section = std::move(section);
    s.name = std::move(name);
    s.mark = mark;
    s.found = std::move(found);
    if (started) s.took = since(*started);
    report_.steps.push_back(std::move(s));
    return report_.steps.back();
  }
  // The advice is built from facts_ as it stands, so the caller has to fill in facts_.detail, and
  // whatever else the rule names, before calling this.
  Step& failed(std::string section, std::string name, std::string found, Problem p,
               Clock::time_point started) {
    // Copied before name is moved into the step on the next line.
    lastFailed_ = name;
    Step& s = add(std::move(section), std::move(name), Mark::failed, std::move(found), started);
    s.advice = advice(p, facts_);
    return s;
  }
  void skip(std::string section, std::vector<std::string> names, std::string_view after) {
    for (auto& n : names) report_.steps.push_back(skipped(section, std::move(n), after));
  }
  // A step's limit: its own, never more than the tunnel's own dial may take, and within what
  // is left of the run's.
  std::chrono::milliseconds limit(std::chrono::milliseconds own) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::max(std::min({own, dialLimit_, left}), 1ms);
  }

  // Closes sock if what follows on it is not done within the limit.
  std::unique_ptr<tunnel::Deadline> closeAfter(tcp::socket& sock, std::chrono::milliseconds own) {
    return std::make_unique<tunnel::Deadline>(io_.get_executor(), limit(own), [&sock] {
      ErrorCode ignored;
      sock.close(ignored);
    });
  }

  template <class T>
  T await(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Without the restart the second call would find out empty.
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  // Whatever a step quotes (an error naming a URL, a proxy's answer) loses the secrets it
  // might hold: the token, and the user information of the server's and the proxy's URLs.
  void scrub() {
    std::vector<std::string> secrets = {c_.token};
    auto userinfo = [&](std::string_view url) {
      std::string hidden = hideCredentials(url);
      size_t at = url.find("://");
      at = at == std::string_view::npos ? 0 : at + 3;
      // A URL without user information comes back unchanged. The sum below would then give 3 and
      // take the first three characters of the host for a secret.
      if (hidden == url) return;
      std::string_view info = url.substr(at, url.size() - hidden.size() + 3);
      size_t colon = info.find(':');
      // The whole and its two halves are listed apart, because a message may quote the user or the
      // password alone. Without a colon the whole is the user.
      secrets.emplace_back(info);
      secrets.emplace_back(info.substr(0, colon));
      if (colon != std::string_view::npos) secrets.emplace_back(info.substr(colon + 1));
    };
    userinfo(c_.server);
    if (via_) {
      secrets.insert(secrets.end(), {via_->userinfo, via_->user, via_->password});
    }
    // The longest first, so that a part never leaves the rest of a whole behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    auto clean = [&](std::string& text) {
      for (const std::string& secret : secrets) {
        // An empty entry, such as a token that is not set, would match at every position, and the
        // replacing loop below would never end.
        if (secret.size() < 3) continue;
        // Searching resumes behind the three asterisks just written, so a secret that contains
        // asterisks is not found again inside its own replacement.
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3)) {
          text.replace(at, secret.size(), "***");
        }
      }
    };
    for (Step& s : report_.steps) {
      clean(s.found);
      clean(s.advice);
    }
  }

  // ---- settings ----

  bool settings() {
    const std::string section = "Settings";
    auto t0 = Clock::now();
    auto path = configPath();
    auto loaded = c_.resolve();
    std::string where = path ? *path : "none (" + path.error().msg + ")";
    // resolve() can fail because of the server URL as well as the file, and checkServer tells the
    // two apart. Contrary to its name, bad converts to false when the URL is bad. In that case the
    // file is shown as ok and the failure goes to the server step.
    if (auto bad = checkServer(c_.server, c_.serverFrom); !loaded && !bad) {
      add(section, "config file", Mark::ok, where, t0);
      // Set by hand because this step has its own advice text and goes through add(), which does
      // not touch lastFailed_.
      lastFailed_ = "server";
      Step& s = add(section, "server", Mark::failed, bad.error().msg);
      s.advice = "pass --server https://... or set DUSKFERRY_SERVER to the service's URL";
      skip(section, {"token"}, "server");
      return false;
    }
    if (!loaded) {
      facts_.detail = loaded.error().msg;
      failed(section, "config file", where, Problem::configUnreadable, t0);
      skip(section, {"server", "token"}, "config file");
      return false;
    }
    // A missing file is not a failure, as the server and token may come from elsewhere; the step
    // stays ok with a note.
    bool present = path && platform::readFile(*path).value_or(std::nullopt).has_value();
    add(section, "config file", Mark::ok, where + (present ? "" : " (not there yet)"), t0);

    facts_.server = hideCredentials(c_.server);
    // The host and port are split off this below, so an empty target has to be turned away first.
    target_ = proxy::connectTarget(c_.server);
    tls_ = startsWith(c_.server, "https://");
    if (target_.empty() || !(tls_ || startsWith(c_.server, "http://"))) {
      facts_.detail = "not an http:// or https:// URL";
      lastFailed_ = "server";
      Step& s = add(section, "server", Mark::failed,
                    facts_.server + " (" + c_.serverFrom + "): " + facts_.detail);
      s.advice = "pass --server https://... or set DUSKFERRY_SERVER to the service's URL";
      skip(section, {"token"}, "server");
      return false;
    }
    // The last colon is the one before the port, even in an IPv6 address. "[::1]:8443" gives host
    // "[::1]" and port "8443"; the brackets are then dropped, because the resolver, the address
    // parser and the certificate check take the bare "::1".
    size_t colon = target_.rfind(':');
    facts_.host = target_.substr(0, colon);
    if (startsWith(facts_.host, "[")) facts_.host = facts_.host.substr(1, facts_.host.size() - 2);
    facts_.port = target_.substr(colon + 1);
    add(section, "server", Mark::ok, facts_.server + " (" + c_.serverFrom + ")");
    // lastFailed_ is left alone, since nothing is blocked here; service() names "token" itself
    // when it skips its steps.
    if (c_.token.empty()) {
      Step& s = add(section, "token", Mark::failed, "none");
      s.advice = advice(Problem::notSignedIn, facts_);
    } else {
      add(section, "token", Mark::ok, "present (" + c_.tokenFrom + "; never shown)");
    }
    return true;
  }

  // ---- this qz ----

  void thisQz(bool resolved) {
    const std::string section = "This qz";
    auto exe = installedBinary();
    add(section, "version", Mark::ok,
        std::string(buildVersion) + " at " +
            (exe ? *exe : "an unknown path (" + exe.error().msg + ")"));
    if (onWindows && exe) {
      // There are three outcomes: an error reading the signature is a warning, while a signed and
      // an unsigned binary are both ok and differ only in the text.
      auto by = platform::signedBy(*exe);
      if (!by) {
        add(section, "signature", Mark::warning, "unreadable: " + by.error().msg);
      } else {
        add(section, "signature", Mark::ok, *by ? "signed by " + (*by)->name : "unsigned");
      }
    }
    // Looked up before the release step, although its own step is added last, because the advice
    // about a newer build names the package manager's command.
    auto manager = exe ? packageManagerOf(*exe, platform::isDirectory) : std::nullopt;
    auto t0 = Clock::now();
    if (!resolved) {
      report_.steps.push_back(skipped(section, "release", lastFailed_));
    } else if (auto latest = latestVersion(Clock::now() + limit(releaseLimit), c_.server);
               !latest) {
      Step& s = add(section, "release", Mark::warning, "not known", t0);
      // Uses a Facts of its own, so the release's error does not end up in facts_, which the
      // following stages build on.
      s.advice = advice(Problem::releaseUnknown, Facts::of(latest.error().msg));
    } else if (*latest == buildVersion) {
      add(section, "release", Mark::ok, "this is the current build", t0);
    } else if (std::string_view(buildVersion) == "dev") {
      add(section, "release", Mark::ok, "a development build; " + *latest + " is published", t0);
    } else {
      Step& s = add(section, "release", Mark::warning, *latest + " is published", t0);
      Facts f = Facts::of(*latest);
      if (manager) f.source = manager->command;
      s.advice = advice(Problem::newerBuild, f);
    }
    add(section, "installed by", Mark::ok,
        manager ? manager->name + " (updated with " + manager->command + ")"
                : "no package manager");
  }

  // ---- name and route ----

  Task<std::pair<ErrorCode, std::vector<tcp::endpoint>>> lookUp(std::string host,
                                                                std::string port) {
    tcp::resolver resolver(io_);
    tunnel::Deadline deadline(io_.get_executor(), limit(lookupLimit), [&] { resolver.cancel(); });
    auto [ec, results] = co_await resolver.async_resolve(host, port, asTuple);
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    // Cancelling the resolver makes it report an aborted operation, so the error is replaced with
    // a timeout, which is what the person should read.
    if (deadline.expired()) ec = asio::error::timed_out;
    co_return std::pair{ec, out};
  }

  // Why the connection goes direct, as the proxy decision reads the settings.
  std::string directBecause() const {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* list = std::getenv(name);
      if (list && *list && proxy::noProxyMatches(list, facts_.host)) {
        return std::string(name) + " lists " + facts_.host;
      }
    }
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      if (v && *v) return std::string("the proxy variables name none for this server");
    }
    if (!onWindows) return "no proxy variable is set";
    return "no proxy variable is set, and " +
           (direct_ ? *direct_ : std::string("the Windows settings name none"));
  }

  // Shows credentials as "***@" and puts an IPv6 host in brackets, so "::1" with port 3128 reads
  // "[::1]:3128". For a proxy from the system settings, the more exact account in systemHow_
  // replaces the general source when there is one.
  std::string proxyFound() const {
    if (!via_) return "direct: " + directBecause();
    std::string from = via_->source;
    if (from == "the system settings" && systemHow_) from = *systemHow_;
    return via_->scheme + "://" + std::string(via_->hasCredentials() ? "***@" : "") +
           (via_->host.find(':') != std::string::npos ? "[" + via_->host + "]" : via_->host) + ":" +
           via_->port + " (" + from + ")";
  }

  bool route() {
    const std::string section = "Name and route";
    // Made only for its wsURL(), so the proxy is decided for the very address that listen would
    // open.
    Listener l;
    l.c = c_;
    l.endpoint = endpoint_;
    wsURL_ = l.wsURL();
    auto decided = proxy::forURL(wsURL_);
    if (!decided) {
      facts_.detail = decided.error().msg;
      // The name is skipped before the proxy's failure is recorded, which keeps the report in the
      // order name, proxy, TCP although the proxy is decided first.
      skip(section, {"name"}, "proxy");
      failed(section, "proxy", "not decided", Problem::badProxySetting, Clock::now());
      skip(section, {"TCP"}, "proxy");
      return false;
    }
    via_ = *decided;
    if (via_) {
      facts_.proxy = hideCredentials(via_->url());
      facts_.source = via_->source;
    }
    if (onWindows) {
      // The system settings are not asked when a variable already named the proxy, as they had no
      // part in the decision. Otherwise the answer goes to systemHow_ if there is a proxy and to
      // direct_ if there is none, where proxyFound() and directBecause() pick it up.
      auto sys = via_ && via_->source != "the system settings"
                     ? std::nullopt
                     : platform::systemProxy(c_.server + "/");
      if (sys)
        (via_ ? systemHow_ : direct_) = sys->how + (sys->proxy.empty() ? " answered DIRECT" : "");
    }

    // The service's own name: ours to resolve, unless a proxy does it for us.
    auto t0 = Clock::now();
    auto [ec, found] = await(lookUp(facts_.host, facts_.port));
    std::string addresses;
    for (size_t i = 0; i < found.size() && i < shownAddresses; ++i) {
      addresses += (i ? ", " : "") + found[i].address().to_string();
    }
    if (found.size() > shownAddresses) addresses += ", ...";
    ErrorCode notIP;
    // Parsing is used as a test: notIP stays clear when the host is a literal address.
    asio::ip::make_address(facts_.host, notIP);
    if (!ec && !notIP) {
      add(section, "name", Mark::ok, facts_.host + ": an address, nothing to resolve", t0);
    } else if (!ec) {
      add(section, "name", Mark::ok, facts_.host + " \u2192 " + addresses, t0);
    } else if (via_) {
      add(section, "name", Mark::ok,
          facts_.host + ": not resolved here (" + ec.message() + "); the proxy resolves it", t0);
    } else {
      facts_.detail = ec.message();
      failed(section, "name", facts_.host + ": " + ec.message(), Problem::nameUnresolved, t0);
      add(section, "proxy", Mark::ok, proxyFound());
      skip(section, {"TCP"}, "name");
      return false;
    }
    if (via_ && !tunnel::tunnelCarriedBy(*via_)) {
      failed(section, "proxy", proxyFound(), Problem::proxyScheme, Clock::now());
      skip(section, {"TCP"}, "proxy");
      return false;
    }
    add(section, "proxy", Mark::ok, proxyFound());

    t0 = Clock::now();
    const std::string host = via_ ? via_->host : facts_.host;
    const std::string port = via_ ? via_->port : facts_.port;
    // On a direct route this connection is kept and carries TLS and the service's steps; with a
    // proxy, throughProxy() replaces it.
    socket_.emplace(io_);
    auto cec = await(connectTo(*socket_, host, port));
    const std::string what = (via_ ? "to the proxy " : "to ") + std::string(host) + ":" + port;
    if (cec) {
      facts_.detail = cec.message();
      // On a direct route every error other than a refusal, not just a timeout, gets the
      // connectTimedOut advice. With a proxy any error counts as the proxy being unreachable,
      // unless its name did not resolve.
      Problem p = via_                                     ? Problem::proxyUnreachable
                  : cec == asio::error::connection_refused ? Problem::connectRefused
                                                           : Problem::connectTimedOut;
      if (via_ &&
          (cec == asio::error::host_not_found || cec == asio::error::host_not_found_try_again)) {
        // The advice for this problem names the host that did not resolve, here the proxy's.
        // Overwriting the service's host works only because route() fails right after; tls() would
        // otherwise check the certificate against the proxy's name.
        facts_.host = via_->host;
        p = Problem::proxyNameUnresolved;
      }
      failed(section, "TCP", what + ": " + cec.message(), p, t0);
      return false;
    }
    ErrorCode ignored;
    auto peer = socket_->remote_endpoint(ignored);
    add(section, "TCP", Mark::ok, what + " (" + peer.address().to_string() + ")", t0);
    return true;
  }

  Task<ErrorCode> connectTo(tcp::socket& sock, std::string host, std::string port) {
    tunnel::Connector connector(io_.get_executor());
    tunnel::Deadline deadline(io_.get_executor(), limit(connectLimit), [&] { connector.cancel(); });
    auto ec = co_await connector.connect(sock, host, port);
    if (deadline.expired()) ec = asio::error::timed_out;
    co_return ec;
  }

  // ---- proxy ----

  // The route as the tunnel opens it: on a connection of its own, with the sign-in the
  // tunnel would use (the connection above only showed that the proxy is reachable). What
  // the proxy answered is left in reply.
  Task<Status> throughProxy(proxy::ConnectReply& reply) {
    socket_.emplace(io_);
    tunnel::ProxyRoute route;
    auto st = co_await route.open(*socket_, *via_, target_, limit(proxyLimit));
    reply = route.reply();
    if (!st && route.answeredInterim()) {
      socket_.emplace(io_);
      // Made after the new socket is in place, since it holds a reference to it, and kept across
      // both the connect and the CONNECT so that they share one limit.
      auto deadline = closeAfter(*socket_, proxyLimit);
      auto cec = co_await connectTo(*socket_, via_->host, via_->port);
      if (cec) co_return fail("the proxy " + facts_.proxy + ": " + cec.message());
      st = co_await tunnel::connectThrough(*socket_, *via_, target_, reply);
    }
    co_return st;
  }

  bool proxyStep() {
    const std::string section = "Proxy";
    if (!via_) {
      add(section, "CONNECT", Mark::ok, "not used: the connection is direct");
      return true;
    }
    auto t0 = Clock::now();
    proxy::ConnectReply reply;
    auto st = await(throughProxy(reply));
    if (!st) {
      const std::string& msg = st.error().msg;
      facts_.schemes = reply.schemes;
      facts_.detail = msg.substr(msg.rfind(": ") == std::string::npos ? 0 : msg.rfind(": ") + 2);
      // A status of 300 or more means the proxy itself answered with a refusal, which
      // proxyRefusal() sorts further. With anything lower there is no refusal to explain, and the
      // proxy counts as unreachable.
      Problem p = reply.status >= 300
                      ? proxyRefusal(reply.status, reply.schemes, via_->hasCredentials())
                      : Problem::proxyUnreachable;
      failed(section, "CONNECT", msg, p, t0);
      return false;
    }
    add(section, "CONNECT", Mark::ok,
        std::string("tunnel to ") + target_ + " open, " +
            (via_->hasCredentials() ? "signed in with the URL's user and password"
                                    : "signed in as this machine's user where asked"),
        t0);
    return true;
  }

  // ---- TLS ----

  Task<ErrorCode> handshakeTls(ssl::stream<tcp::socket>& stream) {
    auto deadline = closeAfter(stream.next_layer(), tlsLimit);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asTuple);
    if (deadline->expired()) ec = asio::error::timed_out;
    co_return ec;
  }

  static std::string chainText(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " \u2192 ") + n;
    return out;
  }

  bool tls() {
    const std::string section = "TLS";
    if (!tls_) {
      add(section, "TLS", Mark::ok, "not used: the server URL is http://");
      return true;
    }
    tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    trust::useSystemTrust(tlsContext_->native_handle());
    // The stream takes the connection over, whether direct or through the proxy. socket_ is then
    // emptied, so that from here on a set tlsStream_ means TLS is in use, which service() relies
    // on.
    tlsStream_.emplace(std::move(*socket_), *tlsContext_);
    socket_.reset();
    SSL* ssl = tlsStream_->native_handle();
    auto t0 = Clock::now();
    // Has to come before the handshake, because the name is checked as part of the certificate's
    // verification.
    if (!trust::expectHost(ssl, facts_.host)) {
      facts_.detail = "bad host name";
      failed(section, "handshake", "bad host name " + quote(facts_.host), Problem::certificateName,
             t0);
      return false;
    }
    auto ec = await(handshakeTls(*tlsStream_));
    if (ec) {
      std::string why = ec.message();
      long verify = SSL_get_verify_result(ssl);
      // The handshake's own error does not say why a certificate was turned down. The verification
      // text is appended because tlsFailure() picks the problem by that wording.
      if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
      facts_.detail = why;
      std::string found = why;
      // What the server sent says who answered: often a proxy's own authority.
      std::vector<std::string> sent;
      // The chain belongs to the connection and must not be freed here. It is null when the
      // failure came before a certificate arrived; sk_X509_num then gives -1 and the loop does not
      // run.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      for (int i = 0; i < sk_X509_num(chain); ++i)
        sent.push_back(trust::certificateName(sk_X509_value(chain, i)));
      if (!sent.empty()) found += "; the server sent " + chainText(sent);
      failed(section, "handshake", found, tlsFailure(why), t0);
      skip(section, {"chain", "verified by"}, "handshake");
      return false;
    }
    add(section, "handshake", Mark::ok,
        std::string(SSL_get_version(ssl)) + ", " + SSL_get_cipher_name(ssl), t0);
    trust::Vouching v = trust::vouching(ssl);
    add(section, "chain", Mark::ok, chainText(v.chain));
    if (v.publicRoot) {
      add(section, "verified by", Mark::ok, v.verifier + "; the root is a public one");
    } else {
      // A root outside the public ones is a warning, not a failure: the handshake was verified, so
      // the tunnel can work. The last name in the chain is the root the advice points to.
      facts_.detail = v.chain.empty() ? "an unknown root" : v.chain.back();
      Step& s = add(section, "verified by", Mark::warning,
                    v.verifier + "; the root is not one of the system's public roots");
      s.advice = advice(Problem::inspectedRoot, facts_);
    }
    return true;
  }

  // ---- the service ----

  template <class Stream>
  Task<Upgrade> upgrade(Stream& stream, const std::string& key) {
    Upgrade u;
    tunnel::Deadline deadline(io_.get_executor(), limit(handshakeLimit), [&] { closeAll(); });
    // The tunnel's own request, with the Host it sends: the authority as the address has it.
    const size_t from = wsURL_.find("://") + 3;
    auto req =
        tunnel::upgradeRequest(wsURL_.substr(wsURL_.find("/api/")),
                               wsURL_.substr(from, wsURL_.find('/', from) - from), key, c_.token);
    auto [wec, written] = co_await http::async_write(stream, req, asTuple);
    if (wec) {
      u.statusText = deadline.expired() ? "no answer in time" : wec.message();
      co_return u;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(answerLimit);
    // Reads through in_, which may afterwards hold tunnel frames that arrived together with the
    // answer. ping() goes on from there, so the buffer must not be cleared in between.
    auto [rec, read] = co_await http::async_read(stream, in_, parser, asTuple);
    // An error after a complete header, such as a body over answerLimit, is not fatal: the status
    // and the date are known and are still used.
    if (rec && !parser.is_header_done()) {
      u.statusText = deadline.expired() ? "no answer in time" : rec.message();
      co_return u;
    }
    const auto& res = parser.get();
    u.status = res.result_int();
    u.statusText =
        std::to_string(u.status) + (res.reason().empty() ? "" : " " + std::string(res.reason()));
    u.date = parseHttpDate(res[http::field::date]);
    u.accepted = u.status == 101 && tunnel::upgraded(res, key);
    // A refusal's body may be anything. Unless it is a JSON object, error stays empty and the
    // status text stands alone.
    if (auto v = json::parse(res.body()); v && v->is_object()) {
      json::Reader(*v, "refusal").field("error", u.error);
    }
    co_return u;
  }

  // A ping, and the time until its pong; the service's messages before it are passed over.
  template <class Stream>
  Task<Result<std::chrono::milliseconds>> ping(Stream& stream) {
    tunnel::Deadline deadline(io_.get_executor(), limit(pingLimit), [&] { closeAll(); });
    tunnel::MaskKeys keys;
    std::string frame;
    // Frames from a client have to be masked under the WebSocket protocol, hence the fresh key.
    tunnel::appendFrame(frame, tunnel::Opcode::ping, "qz doctor", keys.next());
    auto t0 = Clock::now();
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(frame), asTuple);
    if (wec) co_return fail(deadline.expired() ? "no answer in time" : wec.message());
    for (;;) {
      // The buffer is examined before the first read, since frames may already have come with the
      // upgrade's answer. The view is taken anew on each pass because consuming and preparing can
      // move the bytes it points to.
      auto data = in_.data();
      std::string_view buffered(static_cast<const char*>(data.data()), data.size());
      tunnel::FrameHeader h;
      auto head = tunnel::readServerHeader(buffered, h);
      if (head == tunnel::HeaderRead::invalid) co_return fail("the service sent a broken frame");
      // A frame is acted on only once its header and whole payload are buffered; until then the
      // loop reads on.
      if (head == tunnel::HeaderRead::ok && buffered.size() >= h.size + h.length) {
        if (h.op == tunnel::Opcode::pong) co_return since(t0);
        if (h.op == tunnel::Opcode::close) {
          auto close = tunnel::readClosePayload(buffered.substr(h.size, h.length));
          co_return fail("the service closed the tunnel (" + std::to_string(close.code) + " " +
                         close.reason + ")");
        }
        in_.consume(h.size + h.length);
        continue;
      }
      // Passed-over frames have left the buffer, so this bounds a single unfinished frame: more
      // than 64 KiB + 64 KiB = 128 KiB without its end gives up.
      if (in_.size() > answerLimit + (64u << 10))
        co_return fail("no pong among the service's messages");
      auto [rec, n] = co_await stream.async_read_some(in_.prepare(64u << 10), asTuple);
      in_.commit(n);
      if (rec) co_return fail(deadline.expired() ? "no answer in time" : rec.message());
    }
  }

  // Closes whichever connection exists. As a deadline's action it makes the pending read or write
  // fail, and service() also uses it to end the tunnel when the checks are done.
  void closeAll() {
    ErrorCode ignored;
    if (socket_) socket_->close(ignored);
    if (tlsStream_) tlsStream_->next_layer().close(ignored);
  }

  bool service() {
    const std::string section = "Service";
    auto t0 = Clock::now();
    if (c_.token.empty()) {
      skip(section, {"account", "tunnel", "ping", "clock"}, "token");
      return false;
    }
    auto account = callJSON(c_, "GET", "/api/cli/whoami", limit(restLimit));
    // A failed account does not end the stage: the tunnel is still tried, so the report shows
    // whether both are refused or just one.
    if (!account) {
      facts_.detail = account.error().msg;
      failed(section, "account", "GET /api/cli/whoami: " + account.error().msg,
             account.error().isAuth() ? Problem::tokenRefused : Problem::serviceFailed, t0);
    } else {
      std::string email, plan;
      json::Reader(*account, "account").field("email", email).field("plan", plan);
      add(section, "account", Mark::ok, email + (plan.empty() ? "" : " (" + plan + " plan)"), t0);
    }

    t0 = Clock::now();
    tunnel::MaskKeys keys;
    const std::string key = tunnel::handshakeKey(keys);
    Upgrade u = tlsStream_ ? await(upgrade(*tlsStream_, key)) : await(upgrade(*socket_, key));
    const std::string found = "GET " + wsURL_.substr(wsURL_.find("/api/")) + ": " + u.statusText;
    if (!u.accepted) {
      // Status 0 means no answer came at all. A 101 that is still not accepted failed the tunnel's
      // own check of the upgrade, and any other status is a refusal that handshakeRefusal() sorts.
      Problem p = u.status == 0     ? Problem::tunnelCut
                  : u.status == 101 ? Problem::tunnelNotUpgraded
                                    : handshakeRefusal(u.status);
      facts_.detail = p == Problem::tunnelRefused && !u.error.empty() ? u.error : u.statusText;
      failed(section, "tunnel", found + (u.error.empty() ? "" : " (" + u.error + ")"), p, t0);
      skip(section, {"ping"}, "tunnel");
    } else {
      add(section, "tunnel", Mark::ok, found, t0);
      t0 = Clock::now();
      auto rtt = tlsStream_ ? await(ping(*tlsStream_)) : await(ping(*socket_));
      if (!rtt) {
        facts_.detail = rtt.error().msg;
        failed(section, "ping", rtt.error().msg, Problem::pingUnanswered, t0);
      } else {
        add(section, "ping", Mark::ok,
            "the service answered (round trip " + formatMS(rtt->count()) + ")", t0);
      }
    }
    closeAll();
    // Recorded even after a refused upgrade, since any answer may carry a Date. The local clock is
    // read after the ping, which adds at most about pingLimit, 3 s, to the difference, little
    // beside the minute that is allowed.
    report_.steps.push_back(clockStep(std::time(nullptr), u.date));
    return true;
  }

  // ---- the local server ----

  // Whether the local server at an address answers plain HTTP, and how: the status line's
  // start ("HTTP/1.1 200"), empty for no answer; nothing when nothing listens there.
  Task<std::optional<std::string>> plainAnswer(tcp::endpoint at) {
    tcp::socket sock(io_.get_executor());
    // One limit covers the connect, the request and the read, so a server that accepts and then
    // stays silent costs 1.5 s.
    auto deadline = closeAfter(sock, localLimit);
    auto [cec] = co_await sock.async_connect(at, asTuple);
    // A connect that times out is treated like a refused one: nothing usable listens at this
    // address.
    if (cec) co_return std::nullopt;
    const std::string req = "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(at.port()) +
                            "\r\nUser-Agent: " + userAgent() + "\r\nConnection: close\r\n\r\n";
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(req), asTuple);
    if (wec) co_return "";
    // Twelve bytes reach just to the end of the status code: "HTTP/" is 5, the version 3, a space
    // 1 and the code 3. A connection that ends earlier leaves a shorter string, which probe()
    // allows for.
    std::string head(12, '\0');
    auto [rec, n] = co_await asio::async_read(sock, asio::buffer(head), asTuple);
    head.resize(n);
    co_return head;
  }

  // Whether a TLS handshake with the local server at an address succeeds, whatever its
  // certificate.
  Task<bool> speaksTls(tcp::endpoint at) {
    tcp::socket sock(io_.get_executor());
    auto deadline = closeAfter(sock, localLimit);
    auto [cec] = co_await sock.async_connect(at, asTuple);
    if (cec) co_return false;
    ssl::context ctx(ssl::context::tls_client);
    // The question is only whether TLS is spoken there. Local servers often have self-signed
    // certificates, which verification would reject.
    ctx.set_verify_mode(ssl::verify_none);
    // The stream holds a reference to sock, so the deadline above closes the very socket the
    // handshake waits on.
    ssl::stream<tcp::socket&> tls(sock, ctx);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
    co_return !hec;
  }

  Task<LocalAnswer::Kind> probe(tcp::endpoint at) {
    using Kind = LocalAnswer::Kind;
    auto plain = co_await plainAnswer(at);
    if (!plain) co_return Kind::refused;
    const bool http = startsWith(*plain, "HTTP/");
    // A TLS server either drops a plain request or answers it 400; only then is TLS tried,
    // so that a plain server never waits on a handshake it cannot read.
    const bool badRequest = plain->size() >= 12 && plain->substr(9, 3) == "400";
    if (http && !badRequest) co_return Kind::http;
    if (co_await speaksTls(at)) co_return Kind::https;
    // A 400 without TLS is still a plain HTTP server, one that merely disliked the request.
    // Something that answered neither way is other.
    co_return http ? Kind::http : Kind::other;
  }

  void local() {
    auto t0 = Clock::now();
    std::vector<LocalAnswer> answers;
    const auto port = static_cast<unsigned short>(*port_);
    for (const auto& address : {asio::ip::address(asio::ip::address_v6::loopback()),
                                asio::ip::address(asio::ip::address_v4::loopback())}) {
      // The probes run one after the other. Each takes at most a plain try and a TLS try of 1.5 s,
      // so both addresses together stay within the 6 s of localReserve.
      answers.push_back({address.to_string(), await(probe(tcp::endpoint(address, port)))});
    }
    Step s = localStep(*port_, answers, onWindows);
    s.took = since(t0);
    report_.steps.push_back(std::move(s));
  }

  Common c_;
  std::string endpoint_;
  std::optional<int> port_;
  std::string lastFailed_;  // the name of the step that failed last
  const std::chrono::milliseconds dialLimit_ = tunnelLimitsFromEnv().dial;
  Report report_;
  // Shared by the stages: settings() fills in the server, host and port, route() the proxy and its
  // source, and detail is replaced before a rule that needs it.
  Facts facts_ = [] {
    Facts f;
    f.windows = onWindows;
    return f;
  }();
  Clock::time_point end_;
  std::string target_;  // host:port of the service, as a CONNECT names it
  std::string wsURL_;
  bool tls_ = false;
  std::optional<proxy::Proxy> via_;
  std::optional<std::string> systemHow_, direct_;  // how the Windows settings decided
  // Declared before the sockets, because members are destroyed in reverse order and a socket must
  // go before its io_context. For the same reason tlsContext_ stands before tlsStream_.
  asio::io_context io_;
  std::optional<tcp::socket> socket_;
  std::unique_ptr<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket>> tlsStream_;
  beast::flat_buffer in_;
};

constexpr const char* doctorHelp =
    "Usage: qz doctor [port] [--endpoint <name>] [--json]\n"
    "\n"
    "Checks, in order, each step that qz listen and the other commands need: the settings\n"
    "(configuration file, server URL, token), this qz (version, signature, newer builds), the\n"
    "server's name and the route to it (proxy variables, the system's proxy settings, the TCP\n"
    "connection), the proxy's CONNECT, TLS (protocol, certificate chain, who verified it), and\n"
    "the service (the signed-in account, the tunnel's handshake, a ping, the clock). With a\n"
    "port it also looks for your local server on localhost, IPv6 and IPv4.\n"
    "\n"
    "Each failing step names its likely cause and the next thing to try; steps that depend on\n"
    "it are skipped. No token or password is ever shown. The whole run takes at most 20 s.\n"
    "Exit status: 0 when qz listen would work, 1 otherwise.\n"
    "\n";

}  // namespace

namespace {

// What doctor's flags set.
struct DoctorOptions {
  Common c;
  std::string endpoint;
  bool json = false;

  void registerFlags(FlagSet& flags) {
    c.registerFlags(flags);
    flags.stringFlag(&endpoint, "endpoint", "",
                     "endpoint whose tunnel to check (default: your first)");
    flags.boolFlag(&json, "json", false, "print one JSON object with every step");
  }
};

}  // namespace

std::vector<FlagName> doctorFlagNames() {
  return declaredFlags<DoctorOptions>();
}

Status cmdDoctor(const Args& args) {
  FlagSet flags("doctor");
  DoctorOptions o;
  o.registerFlags(flags);
  // Binds by position, so these names have to follow the order of DoctorOptions' members.
  auto& [c, endpoint, json] = o;
  // Help is looked for before parsing, so it is shown even when another argument is wrong.
  // Arguments after "--" are not flags and end the search.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a == "-help") {
      writeOut(doctorHelp + flags.usage());
      return {};
    }
  }
  auto positionals = parse(flags, args);
  if (!positionals) return fail(positionals.error());
  if (positionals->size() > 1) return fail("usage: qz doctor [port] [--endpoint name] [--json]");
  std::optional<int> port;
  if (!positionals->empty()) {
    int p = 0;
    if (!parsePort((*positionals)[0], p))
      return fail(quote((*positionals)[0]) + " is not a port number");
    port = p;
  }
  Report report = Checks(std::move(c), std::move(endpoint), port).run();
  // The report is printed before the failure below is returned, so a failing run still shows all
  // its steps.
  writeOut(json ? renderJSON(report) : renderText(report, Terminal::standard().stdoutIsTerminal()));
  if (!report.listenWouldWork()) {
    return fail("qz listen would not work: see the steps marked \u2717");
  }
  return {};
}

}  // namespace qz
