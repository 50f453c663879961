// What a flood of webhooks costs `qz listen`. The benchmark plays the service itself on
// loopback and sends webhooks as fast as qz takes them, pinging it every 250 ms, against a
// local server that never answers, one that answers 64 KiB, or one that answers at once;
// once with a service that stops reading. Prints per row and binary: qz's peak resident
// memory and descriptors, how many webhooks left the service and were answered, how fast,
// and how its pings were answered. With --baseline an older qz runs every row beside the one
// built here. Every row stops by itself: at its last answer, or at its time limit.
// Run by hand:
//   flood_bench [--webhooks N] [--exchange-ms MS] [--baseline /path/to/older/qz]
// --exchange-ms is the local exchanges' time limit (500 ms unless given; the product's is
// 30 s, under which every webhook of an older build's flood is in flight at once).

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "http_load.hpp"
#include "service_side.hpp"
#include "support.hpp"
#include "ws_frame.hpp"

using Clock = std::chrono::steady_clock;
using namespace qz::testing;
using namespace std::chrono_literals;
using bench::LocalServer;
using bench::percentile;
using bench::takeClientFrame;

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Outcome {
  int sent = 0, answered = 0;
  double seconds = 0;
  double peakRSSMB = 0;
  int peakFds = 0;
  int pings = 0;
  std::vector<double> pongMS;  // for each ping answered
};

int openFds(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The service's side of one qz: accepts its tunnel, sends `count` webhooks of `size` bytes
// as fast as qz reads them, with a ping every pingEvery, and reads the answers unless told to
// stop reading. Ends at the last answer, or at the limit.
class Service {
 public:
  Service() : listenFd_(listenLoopback(port_)) {}
  ~Service() { close(listenFd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Outcome run(int pid, int count, size_t size, bool reads, std::chrono::seconds limit) {
    Outcome o;
    int fd = acceptTunnel();
    if (fd < 0) return o;
    const auto start = Clock::now(), until = start + limit;
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<Clock::time_point> pingAt;

    std::thread reader([&] {
      std::string in, payload;
      char buf[64 << 10];
      while (!done && Clock::now() < until && (!reads || o.answered < count)) {
        if (!reads) {
          std::this_thread::sleep_for(50ms);  // deaf: the answers pile up in qz
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        size_t used = 0;
        int op = 0;
        while (size_t took = takeClientFrame(std::string_view(in).substr(used), op, payload)) {
          used += took;
          if (op == 1) ++o.answered;
          if (op == 10) {
            std::lock_guard lock(mu);
            if (o.pongMS.size() < pingAt.size()) {
              o.pongMS.push_back(msSince(pingAt[o.pongMS.size()]));
            }
          }
        }
        in.erase(0, used);
      }
      o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      done = true;
    });
    std::thread monitor([&] {
      while (!done) {
        o.peakFds = std::max(o.peakFds, openFds(pid));
        std::this_thread::sleep_for(20ms);  // sampling, not synchronising
      }
    });

    std::string rest = ",\"method\":\"POST\",\"path\":\"/flood\",\"body\":\"";
    qz::appendBase64(rest, std::string(size, 'b'));
    rest += "\"}";
    std::string frame;
    auto nextPing = Clock::now() + 250ms;
    // Sends what it can of data before the end; false when the end came first.
    auto sendBounded = [&](std::string_view data) {
      while (!data.empty()) {
        if (done || Clock::now() >= until) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    for (int id = 1; !done && Clock::now() < until;) {
      frame.clear();
      if (Clock::now() >= nextPing) {
        nextPing += 250ms;
        appendServerFrameHeader(frame, 9, 4);
        frame += "ping";
        std::lock_guard lock(mu);
        pingAt.push_back(Clock::now());
        ++o.pings;
      } else if (id <= count) {
        std::string head = "{\"type\":\"request\",\"id\":" + std::to_string(id++);
        appendServerFrameHeader(frame, 1, head.size() + rest.size());
        frame += head;
        frame += rest;
        ++o.sent;
      } else {
        std::this_thread::sleep_for(10ms);  // everything sent: only pings are due
        continue;
      }
      if (!sendBounded(frame)) break;
    }
    reader.join();
    done = true;
    monitor.join();
    o.peakRSSMB = procStatusMB(pid, "VmHWM:");
    close(fd);
    return o;
  }

 private:
  // The upgrade, answered by hand, and the hello; -1 when qz does not come.
  int acceptTunnel() {
    for (;;) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 30'000) <= 0) return -1;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return -1;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto keyAt = req.find("Sec-WebSocket-Key: ");
      if (keyAt == std::string::npos) {  // the check for a newer version finds nothing
        sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close(fd);
        continue;
      }
      keyAt += 19;
      std::string key = req.substr(keyAt, req.find("\r\n", keyAt) - keyAt);
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          qz::tunnel::handshakeAccept(key) + "\r\n\r\n";
      std::string hello = "{\"type\":\"hello\",\"endpoint\":\"flood\",\"url\":\"" + url() + "\"}";
      appendServerFrameHeader(answer, 1, hello.size());
      answer += hello;
      if (!sendAll(fd, answer)) {
        close(fd);
        return -1;
      }
      return fd;
    }
  }

  int port_ = 0;
  int listenFd_;
};

struct Row {
  const char* name;
  std::optional<size_t> answer;  // the local server's answer; none: it never answers
  bool serviceReads;
  size_t size;
  int count;
  std::chrono::seconds limit;
};

void print(const Row& r, const std::string& label, const Outcome& o) {
  size_t late = 0;
  for (double ms : o.pongMS) late += ms > 1000;
  std::printf(
      "%-34s %-14s RSS %7.1f MB  fds %5d  sent %5d answered %5d in %5.1f s (%6.0f/s)  "
      "pings %3d answered %3zu (p50 %.0f ms, max %.0f ms, %zu over 1 s)\n",
      r.name, label.c_str(), o.peakRSSMB, o.peakFds, o.sent, o.answered, o.seconds,
      o.seconds > 0 ? o.answered / o.seconds : 0, o.pings, o.pongMS.size(),
      percentile(o.pongMS, 0.5),
      o.pongMS.empty() ? 0 : *std::max_element(o.pongMS.begin(), o.pongMS.end()), late);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 3000;
  std::string exchangeMS = "500";
  std::vector<std::pair<std::string, std::string>> bins;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--webhooks" && i + 1 < argc) {
      n = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--exchange-ms" && i + 1 < argc) {
      exchangeMS = std::to_string(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--baseline" && i + 1 < argc) {
      bins.emplace_back("qz (baseline)", argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: flood_bench [--webhooks N] [--exchange-ms MS] [--baseline /path/to/qz]\n");
      return 2;
    }
  }
  bins.emplace_back("qz", qzBin());
  const Row rows[] = {
      {"1 MiB, local never answers", std::nullopt, true, 1u << 20, n, 90s},
      {"1 MiB, 64 KiB answers, service deaf", size_t{64} << 10, false, 1u << 20, n, 15s},
      {"1 MiB, answered at once", size_t{2}, true, 1u << 20, n, 90s},
      {"1 KiB, answered at once", size_t{2}, true, 1u << 10, 10 * n, 90s},
  };
  std::printf("%d webhooks a row (10x of 1 KiB); local exchanges time out after %s ms\n", n,
              exchangeMS.c_str());
  for (const Row& r : rows) {
    for (const auto& [label, bin] : bins) {
      LocalServer local(r.answer);
      Service service;
      TempDir home;
      ProcessOptions opts;
      opts.argv = {bin, "listen", std::to_string(local.port()), "--host", "127.0.0.1", "--quiet"};
      opts.env = isolatedEnv(home.path());
      opts.env["DUSKFERRY_SERVER"] = service.url();
      opts.env["DUSKFERRY_TOKEN"] = "bench-token";
      opts.env["QZ_TEST_EXCHANGE_TIMEOUT_MS"] = exchangeMS;
      Process qz(opts);
      Outcome o = service.run(qz.pid(), r.count, r.size, r.serviceReads, r.limit);
      print(r, label, o);
      qz.signal(SIGINT);
      qz.wait(10s);
    }
  }
  return 0;
}
