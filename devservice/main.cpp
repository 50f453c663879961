// devservice: prints its base URL as the first line on standard output, then serves until
// SIGINT or SIGTERM.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "service.hpp"

namespace {

// Turns the command line into an Options value, starts the service with it and blocks until a
// signal arrives. Parsing is one pass over argv, where a flag either fills its field or ends the
// process with the usage text. The base URL is printed only once start has succeeded, so a failed
// start leaves standard output empty. The exit status is 0 after help or a normal stop, 1 when the
// service can't start and 2 for a bad flag.
constexpr std::string_view kUsage = R"(usage: devservice [flags]

  --listen HOST:PORT        address to serve on (default 127.0.0.1:0, a free port)
  --email ADDRESS           the first account's e-mail (default dev@example.com)
  --plan NAME               its plan: Free, Pro or Team (default Pro)
  --endpoint NAME           its first endpoint (default "default")
  --forward-path PATH       that endpoint's saved forward path
  --secret SECRET           that endpoint's signing secret
  --token-for-tests TOKEN   accept TOKEN for the first account (repeatable)
  --auto-approve            approve every sign-in code at once
  --control                 serve the /_control/ API for tests
  --allow-private-targets   let replays reach loopback and private addresses
  --dl DIR                  serve DIR as the download area /dl/
  --state DIR               keep state in DIR/devservice.db across runs (default: memory)
  --device-interval N       seconds between sign-in polls (default 1)
  --device-expires-in N     lifetime of a sign-in code in seconds (default 600)
  --forward-timeout-ms N    how long to wait for the CLI's answer (default 40000)
)";

int usageError(const std::string& msg) {
  std::cerr << "devservice: " << msg << "\n" << kUsage;
  return 2;
}

// The whole text must be digits: "10s" and "" are refused, though out may already hold the 10. The
// upper bound keeps the casts to int in main from overflowing.
bool parseNumber(std::string_view s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= 0 &&
         out <= 1000000000;
}

}  // namespace

int main(int argc, char** argv) {
  devservice::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "--secret=a=b" gives the value "a=b". The flag name is cut back
    // to "--secret" for the comparisons below.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    // A value after "=" wins, even an empty one. Otherwise the next argument is consumed, whatever
    // it looks like, and i moves past it.
    auto next = [&](std::string& out) {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto number = [&](long long& out) {
      std::string s;
      return next(s) && parseNumber(s, out);
    };
    long long n = 0;
    std::string s;
    // In the tests below next and number run only after the name has matched, so no other flag's
    // argument is consumed. A missing or bad value makes the test false and falls through to the
    // usage error.
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--auto-approve") {
      o.autoApprove = true;
    } else if (arg == "--control") {
      o.control = true;
    } else if (arg == "--allow-private-targets") {
      o.allowPrivateTargets = true;
    } else if (arg == "--listen" && next(o.listen)) {
    } else if (arg == "--email" && next(o.email)) {
    } else if (arg == "--plan" && next(o.plan)) {
    } else if (arg == "--endpoint" && next(o.endpoint)) {
    } else if (arg == "--forward-path" && next(o.forwardPath)) {
    } else if (arg == "--secret" && next(o.secret)) {
    } else if (arg == "--dl" && next(o.dlDir)) {
    } else if (arg == "--state" && next(o.stateDir)) {
    } else if (arg == "--token-for-tests" && next(s)) {
      o.tokens.push_back(s);
    } else if (arg == "--device-interval" && number(n)) {
      o.deviceInterval = static_cast<int>(n);
    } else if (arg == "--device-expires-in" && number(n)) {
      o.deviceExpiresIn = static_cast<int>(n);
    } else if (arg == "--forward-timeout-ms" && number(n)) {
      o.forwardTimeout = std::chrono::milliseconds(n);
    } else {
      return usageError("bad or incomplete flag " + arg);
    }
  }
  auto svc = devservice::Service::start(std::move(o));
  if (!svc) {
    std::cerr << "devservice: " << svc.error().msg << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading a pipe gets the line before this one starts to
  // wait.
  std::cout << (*svc)->baseURL() << std::endl;
  (*svc)->waitForSignal();
  (*svc)->stop();
  return 0;
}
