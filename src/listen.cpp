// qz listen: the checks, the signals, and one session after another with a jittered,
// doubling wait between them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <exception>

#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "platform.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "tunnel.hpp"
#include "upgrade.hpp"

namespace qz {

// A decimal port with an optional sign and leading zeros, 1 to 65535.
bool parsePort(std::string_view s, int& port) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  if (negative) value = -value;
  if (value < 1) return false;
  port = static_cast<int>(value);
  return true;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

tunnel::Task<Status> reconnectLoop(const Listener& l, tunnel::LocalClient& client,
                                   tunnel::Context& run) {
  std::chrono::nanoseconds delay = 1s;
  for (;;) {
    auto started = Clock::now();
    Status ended = co_await tunnel::session(l, client, run);
    if (run.cancelled()) {
      client.output().now("\n");
      co_return Status{};
    }
    if (!ended && (ended.error().isAuth() || ended.error().isRefused())) co_return ended;
    if (Clock::now() - started > 60s) delay = 1s;
    auto wait = jitter(delay);
    std::string why = ended ? "connection lost" : ended.error().msg;
    client.output().flush();
    writeErr(yellow("\u25CF") + " " + why + "; reconnecting in " + formatWait(wait) + "\n");
    if (!co_await tunnel::sleepFor(run, wait)) co_return Status{};
    delay = std::min<std::chrono::nanoseconds>(delay * 2, 30s);
  }
}

// Runs the loop on one event loop on this thread; Ctrl+C, the terminate signal (and on
// Windows Ctrl+Break and closing the console) cancel the run instead of ending the process
// until it returns.
Status runListen(const Listener& l) {
  tunnel::Context run;  // outlives the event loop and everything it holds
  boost::asio::io_context io(1);
  boost::asio::signal_set signals(io);
  for (int sig : platform::stopSignals()) signals.add(sig);
  signals.async_wait([&run](const boost::system::error_code& ec, int) {
    if (!ec) run.cancel();
  });
  tunnel::LocalClient client(io.get_executor(), l);
  Status result = fail("listen ended unexpectedly");
  boost::asio::co_spawn(io, reconnectLoop(l, client, run), [&](std::exception_ptr e, Status st) {
    result = e ? fail("listen failed unexpectedly") : std::move(st);
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
    run.cancel();  // ends what the last session left running
  });
  try {
    io.run();
  } catch (const std::exception& e) {
    return fail(std::string("listen failed: ") + e.what());
  }
  return result;
}

}  // namespace

Status cmdListen(const Args& args) {
  FlagSet flags("listen");
  Common c;
  c.registerFlags(flags);
  std::string endpoint, path, host;
  bool quiet = false, https = false, skipVerify = false, json = false;
  flags.stringFlag(&endpoint, "endpoint", "", "endpoint to listen on");
  flags.stringFlag(&path, "path", "", "path added to every request");
  flags.stringFlag(&host, "host", "localhost", "host to forward to");
  flags.boolFlag(&quiet, "quiet", false, "only print errors");
  flags.boolFlag(
      &https, "https", false,
      "forward over HTTPS; the local server's certificate must be trusted by the system");
  flags.boolFlag(&skipVerify, "skip-verify", false,
                 "with --https: accept any certificate of the local server");
  flags.boolFlag(&json, "json", false,
                 "print one JSON object per delivery on standard output, everything else on "
                 "standard error");
  auto positionals = parse(flags, args);
  if (!positionals) return fail(positionals.error());
  if (skipVerify && !https) return flags.usageError("--skip-verify needs --https");

  if (positionals->size() != 1) {
    return fail("usage: qz listen <port> [--endpoint name] [--path /webhooks/stripe]");
  }
  int port = 0;
  if (!parsePort((*positionals)[0], port)) {
    return fail(quote((*positionals)[0]) + " is not a port number");
  }
  if (auto loaded = c.resolve(); !loaded) return fail(loaded.error());
  if (c.token.empty()) return authError("not signed in. Run: qz login");

  if (!quiet) upgradeNotice(c.server);
  if (skipVerify) {
    writeErr(yellow("\u25CF") +
             " --skip-verify: certificates of the local server are not checked\n");
  }

  Listener l;
  l.c = c;
  l.endpoint = endpoint;
  l.host = host;
  l.port = port;
  l.path = normalizePath(path);
  l.quiet = quiet;
  l.https = https;
  l.skipVerify = skipVerify;
  l.json = json;
  l.limits = tunnelLimitsFromEnv();
  return runListen(l);
}

}  // namespace qz
