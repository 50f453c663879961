// A long session of `qz mcp`, as an AI coding tool keeps one open all day: devservice holds
// 200 stored requests with long paths, and qz answers one tool call after another, a listing
// of all 200 (some 600 KB) and a request in full by turns. Every tool call runs on a thread of
// its own in qz, so memory that a finished call leaves behind shows here as growth. It prints
// qz's resident memory after the warm-up and at the end, and exits 1 when it grew by more than
// the allowance or a call failed. Run:
//   mcp_soak [--calls N] [--warmup N] [--allow-mb M] [--qz path/to/qz] [--wine]
// --wine: only under wine (QZ_TEST_QZ_EXE names qz.exe); skipped (exit 77) otherwise.
// Under wine qz.exe is a Linux process whose resident set is its working set.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "api.hpp"
#include "json.hpp"
#include "support.hpp"

using namespace qz::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "mcp-soak-token";
constexpr int kStored = 200;
constexpr size_t kPathBytes = 2800;  // a listing of 200 summaries comes to some 600 KB
constexpr size_t kBodyBytes = 4000;

struct Options {
  int calls = 1000;
  int warmup = 0;  // 0: a tenth of the calls, at least 20
  double allowMB = 8;
  std::string qz;
  bool wineOnly = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mcp_soak [--calls N] [--warmup N] [--allow-mb M] [--qz path] [--wine]\n");
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--wine") {
      o.wineOnly = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (flag == "--qz") {
      o.qz = value;
      continue;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n <= 0) usage();
    if (flag == "--calls") {
      o.calls = n;
    } else if (flag == "--warmup") {
      o.warmup = n;
    } else if (flag == "--allow-mb") {
      o.allowMB = n;
    } else {
      usage();
    }
  }
  if (o.warmup == 0) o.warmup = std::max(20, o.calls / 10);
  if (o.warmup >= o.calls) usage();
  return o;
}

// Stores kStored webhooks: long paths make the listing large, bodies the detail.
bool seed(const DevService& dev) {
  const qz::HttpClient client{std::chrono::seconds(20)};
  for (int i = 1; i <= kStored; ++i) {
    qz::HttpRequest req;
    req.method = "POST";
    std::string path = "/soak/" + std::to_string(i) + "/";
    path += std::string(kPathBytes - path.size(), static_cast<char>('a' + i % 26));
    req.url = dev.url() + "/h/default" + path;
    req.headers = {{"Content-Type", "application/json"}, {"X-Event-Type", "soak.stored"}};
    req.body = R"({"type":"soak.stored","data":")" + std::string(kBodyBytes, 'd') + "\"}";
    auto res = qz::httpDo(client, req);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "storing webhook %d failed: %s\n", i,
                   res ? res->body.c_str() : res.error().msg.c_str());
      return false;
    }
  }
  return true;
}

std::string callLine(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

// The next line qz writes; nothing when none comes in time. What was read is dropped, so the
// bench holds one answer at a time however long the session.
std::optional<std::string> nextLine(Process& p, std::string& pending) {
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (!p.waitFor([](const std::string& out, const std::string&) { return !out.empty(); }, 60s))
      return std::nullopt;
    pending += p.takeOut();
  }
}

// The answer to call id: the size of its text, or a description of what went wrong.
struct Answer {
  size_t textBytes = 0;
  std::string fault;
};

Answer answerTo(Process& p, std::string& pending, int id) {
  auto line = nextLine(p, pending);
  if (!line) return {0, "no answer in time"};
  auto v = qz::json::parse(*line);
  if (!v || !v->is_object()) return {0, "not JSON: " + line->substr(0, 200)};
  const auto& o = v->as_object();
  if (!o.contains("id") || o.at("id") != id)
    return {0, "answer to another id: " + line->substr(0, 200)};
  if (!o.contains("result")) return {0, line->substr(0, 300)};
  const auto& r = o.at("result").as_object();
  if (r.contains("isError") && r.at("isError") == true) return {0, line->substr(0, 300)};
  size_t bytes = 0;
  for (const auto& c : r.at("content").as_array()) bytes += c.at("text").as_string().size();
  return {bytes, ""};
}

double rssMB(int pid) {
  return procStatusMB(pid, "VmRSS:");
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);
  if (opt.wineOnly && !underWine()) {
    std::printf("skipped: QZ_TEST_QZ_EXE does not name qz.exe to run under wine\n");
    return 77;
  }
#ifndef DEVSERVICE_BIN
  std::fprintf(stderr, "devservice is not built\n");
  return 1;
#endif
  signal(SIGPIPE, SIG_IGN);
  DevService dev({"--token-for-tests", kToken});
  if (!seed(dev)) return 1;

  TempDir home;
  ProcessOptions po;
  po.argv = {opt.qz.empty() ? qzBin() : opt.qz, "mcp", "--server", dev.url(), "--token", kToken};
  po.env = isolatedEnv(home.path());
  po.keepStdinOpen = true;
  Process qz(po);
  std::string pending;
  qz.write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"mcp_soak","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  if (!nextLine(qz, pending)) {
    std::fprintf(stderr, "qz mcp did not answer initialize: %s\n", qz.err().c_str());
    return 1;
  }

  const auto start = Clock::now();
  double warmRSS = 0, peakRSS = 0;
  size_t listingBytes = 0, detailBytes = 0;
  int failures = 0;
  for (int id = 1; id <= opt.calls; ++id) {
    const bool listing = id % 2 == 1;
    qz.write(listing ? callLine(id, "list_requests", R"({"limit":200})")
                     : callLine(id, "get_request",
                                R"({"id":)" + std::to_string(1 + (id / 2) % kStored) + "}"));
    Answer a = answerTo(qz, pending, id);
    if (!a.fault.empty()) {
      if (++failures <= 3) std::fprintf(stderr, "call %d failed: %s\n", id, a.fault.c_str());
      if (a.fault == "no answer in time") break;
    }
    (listing ? listingBytes : detailBytes) =
        std::max(listing ? listingBytes : detailBytes, a.textBytes);
    const double rss = rssMB(qz.pid());
    peakRSS = std::max(peakRSS, rss);
    if (id == opt.warmup) warmRSS = rss;
    if (id % 100 == 0) std::fprintf(stderr, "%d calls, qz RSS %.1f MB\n", id, rss);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double endRSS = rssMB(qz.pid());
  qz.closeStdin();
  const ProcessResult exited = qz.wait(30s);

  std::printf(
      "mcp soak: %d tool calls in %.1f s (%.1f ms a call), listing %.0f KB, detail %.1f KB\n",
      opt.calls, seconds, seconds * 1000 / opt.calls, listingBytes / 1024.0, detailBytes / 1024.0);
  std::printf("  qz RSS MB: after %d calls (warm-up) %.1f, at the end %.1f, peak %.1f\n",
              opt.warmup, warmRSS, endRSS, peakRSS);
  bool ok = true;
  if (failures) {
    std::printf("FAIL %d tool calls failed\n", failures);
    ok = false;
  }
  if (listingBytes < 500 * 1024) {
    std::printf("FAIL the listing was %zu bytes, not the large one meant\n", listingBytes);
    ok = false;
  }
  if (warmRSS <= 0 || endRSS <= 0 || endRSS - warmRSS > opt.allowMB) {
    std::printf("FAIL qz's memory grew by %.1f MB after warm-up (allowed %.0f)\n", endRSS - warmRSS,
                opt.allowMB);
    ok = false;
  }
  if (exited.exitCode != 0) {
    std::printf("FAIL qz mcp did not end cleanly at the end of its input: exit %d %s\n",
                exited.exitCode, exited.err.c_str());
    ok = false;
  }
  if (ok) std::printf("PASS: every call answered, memory flat\n");
  return ok ? 0 : 1;
}
