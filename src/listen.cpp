// qz listen: the checks, the signals, and one session after another with a jittered,
// doubling wait between them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <exception>
#include <optional>

#include "catch_up.hpp"
#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "inspector_server.hpp"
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

// --catch-up: off, or how far back the first catch-up looks (nothing: any time).
struct CatchUpSetting {
  bool on = false;
  std::optional<std::chrono::nanoseconds> window;
};

// Ties the catch-ups to the sessions: the first looks back as far as the flag says, each
// later one to the end of the session before it. Lines come back to the event loop.
class CatchUpLink {
 public:
  CatchUpLink(const Listener& l, const CatchUpSetting& setting, boost::asio::io_context& io,
              tunnel::LocalClient& client)
      : l_(l), window_(setting.window), worker_(l.c, [&io, &client](std::string line, bool error) {
          boost::asio::post(io, [&client, line = std::move(line), error] {
            if (!error) return client.output().now(line);
            client.output().err(line);
          });
        }) {
    client.watch().connected = [this](const proto::Message& hello) { connected(hello); };
    client.watch().request = [this](const proto::Message& req) { worker_.came(req.ID); };
  }

  // A session has returned.
  void ended() {
    if (!inSession_) return;
    inSession_ = false;
    lastEnd_ = WallClock::now();
    worker_.disconnected();
  }

 private:
  void connected(const proto::Message& hello) {
    if (inSession_) return;  // a second hello in one session
    inSession_ = true;
    std::optional<WallClock::time_point> since;
    if (lastEnd_) {
      // A connection that died without a word was noticed only after the ping and its wait;
      // the service's clock may differ a little from ours. Going back further is harmless:
      // what was delivered, or came through the tunnel, is not replayed.
      since = *lastEnd_ - (l_.limits.ping + l_.limits.pongWait + Liveness::checkEvery + 10s);
    } else if (window_) {
      since = WallClock::now() - std::chrono::duration_cast<WallClock::duration>(*window_);
    }
    worker_.connected(l_.endpoint.empty() ? hello.Endpoint : l_.endpoint, since);
  }

  const Listener& l_;
  const std::optional<std::chrono::nanoseconds> window_;
  std::optional<WallClock::time_point> lastEnd_;  // of the last session that was connected
  bool inSession_ = false;
  CatchUp worker_;  // last: its thread stops before the rest goes
};

tunnel::Task<Status> reconnectLoop(const Listener& l, tunnel::LocalClient& client,
                                   tunnel::Context& run, CatchUpLink* catchUp,
                                   inspector::Server* ui) {
  std::chrono::nanoseconds delay = 1s;
  for (;;) {
    auto started = Clock::now();
    if (ui) ui->connecting();
    Status ended = co_await tunnel::session(l, client, run);
    if (catchUp) catchUp->ended();
    if (run.cancelled()) {
      client.output().now("\n");
      co_return Status{};
    }
    if (!ended && (ended.error().isAuth() || ended.error().isRefused())) co_return ended;
    if (Clock::now() - started > 60s) delay = 1s;
    auto wait = jitter(delay);
    // The cause may carry what the service or a proxy sent.
    std::string why = ended ? "connection lost" : safeOnStderr(ended.error().msg);
    client.output().err(yellow("\u25CF") + " " + why + "; reconnecting in " + formatWait(wait) +
                        "\n");
    if (ui) ui->reconnecting(wait, why);
    if (!co_await tunnel::sleepFor(run, wait)) co_return Status{};
    delay = std::min<std::chrono::nanoseconds>(delay * 2, 30s);
  }
}

// Serves the inspector (--ui) on the run's event loop, says where, and has it told of the
// tunnel's deliveries and connections.
Result<std::unique_ptr<inspector::Server>> startInspector(const Listener& l,
                                                          boost::asio::io_context& io,
                                                          tunnel::LocalClient& client) {
  auto started = inspector::Server::start(io, l.c, l.uiPort, l.limits.answerLimit);
  if (!started) return started;
  inspector::Server* ui = started->get();
  client.output().now(green("\u25CF") + " inspector  " + ui->url() + "\n");
  client.watch().delivered = [ui](const proto::Message& req, const proto::Message& resp) {
    ui->delivered(req, resp);
  };
  auto before = std::move(client.watch().connected);
  client.watch().connected = [ui, &l, before = std::move(before)](const proto::Message& hello) {
    if (before) before(hello);
    ui->connected(hello, l.origin() + (l.path.empty() ? normalizePath(hello.Forward) : l.path));
  };
  return started;
}

// Runs the loop on one event loop on this thread; Ctrl+C, the terminate signal (and on
// Windows Ctrl+Break and closing the console) cancel the run instead of ending the process
// until it returns.
Status runListen(const Listener& l, const CatchUpSetting& catchUpSetting) {
  tunnel::Context run;  // outlives the event loop and everything it holds
  boost::asio::io_context io(1);
  boost::asio::signal_set signals(io);
  for (int sig : platform::stopSignals()) signals.add(sig);
  signals.async_wait([&run](const boost::system::error_code& ec, int) {
    if (!ec) run.cancel();
  });
  tunnel::LocalClient client(io.get_executor(), l);
  // Made after the event loop and the client, so it goes before them: its thread, which
  // posts to the one and prints through the other, has stopped by then.
  std::optional<CatchUpLink> catchUp;
  if (catchUpSetting.on) catchUp.emplace(l, catchUpSetting, io, client);
  std::unique_ptr<inspector::Server> ui;
  if (l.ui) {
    auto started = startInspector(l, io, client);
    if (!started) return fail(started.error());
    ui = std::move(*started);
  }
  Status result = fail("listen ended unexpectedly");
  auto loop = reconnectLoop(l, client, run, catchUp ? &*catchUp : nullptr, ui.get());
  boost::asio::co_spawn(io, std::move(loop), [&](std::exception_ptr e, Status st) {
    result = e ? fail("listen failed unexpectedly") : std::move(st);
    if (ui) ui->stop();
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

// What listen's flags set.
struct ListenOptions {
  Common c;
  std::string endpoint, path, host, catchUp, wait;
  int concurrency = 64, uiPort = inspector::defaultPort;
  bool quiet = false, https = false, skipVerify = false, json = false, ui = false;

  void registerFlags(FlagSet& flags) {
    c.registerFlags(flags);
    flags.stringFlag(&endpoint, "endpoint", "", "endpoint to listen on");
    flags.stringFlag(&path, "path", "", "path added to every request");
    flags.stringFlag(&host, "host", "localhost", "host to forward to");
    flags.boolFlag(&quiet, "quiet", false, "only print errors");
    flags.intFlag(&concurrency, "concurrency", 64,
                  "most webhooks delivered at once; the rest wait in arrival order");
    flags.boolFlag(
        &https, "https", false,
        "forward over HTTPS; the local server's certificate must be trusted by the system");
    flags.boolFlag(&skipVerify, "skip-verify", false,
                   "with --https: accept any certificate of the local server");
    flags.boolFlag(&json, "json", false,
                   "print one JSON object per delivery on standard output, everything else on "
                   "standard error");
    flags.stringFlag(&wait, "wait", "",
                     "while the local server is not listening (restarting), try a delivery again "
                     "for up to this long (500ms, 10s, 2m)");
    flags.boolFlag(&ui, "ui", false,
                   "serve a page on loopback to inspect, compare and replay this run's "
                   "webhooks; its address is printed at start");
    flags.intFlag(&uiPort, "ui-port", inspector::defaultPort,
                  "port of the --ui page; when 4041 is taken the next free one up to 4050, "
                  "then any (0: any free port)");
    flags.stringFlag(&catchUp, "catch-up", "",
                     "first replay the webhooks that arrived while no client listened, received "
                     "up to this long ago (500ms, 10s, 2m, 1h, or all); again after each "
                     "reconnect");
  }
};

}  // namespace

std::vector<FlagName> listenFlagNames() {
  return declaredFlags<ListenOptions>();
}

Status cmdListen(const Args& args) {
  FlagSet flags("listen");
  ListenOptions o;
  o.registerFlags(flags);
  auto positionals = parse(flags, args);
  if (!positionals) return fail(positionals.error());
  if (o.skipVerify && !o.https) return flags.usageError("--skip-verify needs --https");
  if (o.concurrency < 1) {
    return flags.usageError("invalid value " + quote(std::to_string(o.concurrency)) +
                            " for flag -concurrency: want 1 or more");
  }
  std::optional<std::chrono::nanoseconds> serverWait;
  if (!o.wait.empty() && !(serverWait = parseDuration(o.wait))) {
    return flags.usageError("invalid value " + quote(o.wait) +
                            " for flag -wait: want a duration such as 500ms, 10s or 2m");
  }
  if (o.uiPort < 0 || o.uiPort > 65535) {
    return flags.usageError("invalid value " + quote(std::to_string(o.uiPort)) +
                            " for flag -ui-port: want a port from 0 to 65535");
  }
  CatchUpSetting catchUp;
  if (!o.catchUp.empty()) {
    catchUp.on = true;
    if (o.catchUp != "all") {
      catchUp.window = parseDuration(o.catchUp);
      if (!catchUp.window) {
        return flags.usageError("invalid value " + quote(o.catchUp) +
                                " for flag -catch-up: want a duration such as 90s, 15m or 1h, "
                                "or all");
      }
    }
  }

  if (positionals->size() != 1) {
    return fail("usage: qz listen <port> [--endpoint name] [--path /webhooks/stripe]");
  }
  int port = 0;
  if (!parsePort((*positionals)[0], port)) {
    return fail(quote((*positionals)[0]) + " is not a port number");
  }
  auto host = forwardHost(o.host);
  if (!host) return fail(host.error());
  if (auto loaded = o.c.resolve(); !loaded) return fail(loaded.error());
  if (o.c.token.empty()) return authError("not signed in. Run: qz login");

  if (!o.quiet) upgradeNotice(o.c.server);
  if (o.skipVerify) {
    writeErr(yellow("\u25CF") +
             " --skip-verify: certificates of the local server are not checked\n");
  }

  Listener l;
  l.c = o.c;
  l.endpoint = o.endpoint;
  l.host = *host;
  l.port = port;
  l.path = normalizePath(o.path);
  l.quiet = o.quiet;
  l.https = o.https;
  l.skipVerify = o.skipVerify;
  l.json = o.json;
  l.ui = o.ui;
  l.uiPort = o.uiPort;
  l.limits = tunnelLimitsFromEnv();
  l.limits.concurrency = static_cast<size_t>(o.concurrency);
  if (serverWait) {
    l.limits.serverWait = std::chrono::ceil<std::chrono::milliseconds>(*serverWait);
  }
  return runListen(l, catchUp);
}

}  // namespace qz
