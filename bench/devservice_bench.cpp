// How many webhooks devservice captures per second with its state in memory and with --state
// (every capture committed to disk before its answer), over kept-alive loopback connections.
// Run by hand:  devservice_bench [webhooks per run, default 2000]

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "http_load.hpp"
#include "service.hpp"

namespace {

int portOf(const std::string& base) {
  return std::stoi(base.substr(base.rfind(':') + 1));
}

void row(const char* label, int inFlight, const bench::Figures& f) {
  std::printf("%-8s %2d in flight  %8.0f webhooks/s  p50 %7.3f ms  p99 %7.3f ms  failures %d\n",
              label, inFlight, f.latencyMS.size() / f.seconds, bench::percentile(f.latencyMS, 0.5),
              bench::percentile(f.latencyMS, 0.99), f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const auto stateDir =
      std::filesystem::temp_directory_path() / ("devservice-bench-" + std::to_string(::getpid()));
  std::printf("devservice capture, %d webhooks of 1 KiB per run; state file in %s\n", n,
              stateDir.c_str());
  for (const int inFlight : {1, 8}) {
    for (const bool onDisk : {false, true}) {
      std::filesystem::remove_all(stateDir);
      devservice::Options o;
      if (onDisk) o.stateDir = stateDir.string();
      auto svc = devservice::Service::start(o);
      if (!svc) {
        std::fprintf(stderr, "devservice: %s\n", svc.error().msg.c_str());
        return 1;
      }
      const int port = portOf((*svc)->baseURL());
      bench::drive(port, "/h/default", 20, inFlight, 1024);  // warm up
      row(onDisk ? "--state" : "memory", inFlight,
          bench::drive(port, "/h/default/bench", n, inFlight, 1024));
    }
  }
  std::filesystem::remove_all(stateDir);
  return 0;
}
