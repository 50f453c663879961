// Throughput of the tunnel message codec against plain Boost.JSON on the same value, and of
// base64 with and without its vector path. Prints figures; never fails.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "base64.hpp"
#include "json.hpp"
#include "proto/message.hpp"
#include "text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

qz::proto::Message sampleRequest(size_t bodySize) {
  qz::proto::Message m;
  m.Type = "request";
  m.ID = 1234567;
  m.Method = "POST";
  m.Path = "/hooks/github";
  m.Query = "source=bench&x=<1>";
  m.Event = "push";
  m.Headers = {
      {"Accept", {"*/*"}},
      {"Content-Type", {"application/json"}},
      {"User-Agent", {"GitHub-Hookshot/abc123"}},
      {"X-GitHub-Delivery", {"72d3162e-cc78-11e3-81ab-4c9367dc0958"}},
      {"X-GitHub-Event", {"push"}},
      {"X-Hub-Signature-256",
       {"sha256=d57c68ca6f92289e6987922ff26938930f6e66a2d161ef06abdf1859230aa23c"}},
  };
  std::mt19937 rng(42);
  m.Body.resize(bodySize);
  for (auto& c : m.Body) c = static_cast<char>(rng());
  return m;
}

// The same record as a Boost.JSON value, members in the order encode() writes them.
qz::json::Value asValue(const qz::proto::Message& m) {
  qz::json::Object o;
  o["type"] = m.Type;
  o["id"] = m.ID;
  o["method"] = m.Method;
  o["path"] = m.Path;
  o["query"] = m.Query;
  o["headers"] = qz::json::fromHeaders(m.Headers);
  o["body"] = qz::encodeBase64(m.Body);
  o["event"] = m.Event;
  return o;
}

// MB/s of bytesPerRun for op: the best of several rounds of about 60 ms each, since the
// machine may be shared and a slow round says more about the neighbours than the code.
double throughput(size_t bytesPerRun, const std::function<void()>& op) {
  op();  // warm up
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    size_t runs = 0;
    auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < std::chrono::milliseconds(60)) {
      op();
      ++runs;
      elapsed = Clock::now() - start;
    }
    double seconds = std::chrono::duration<double>(elapsed).count();
    best = std::max(best, double(bytesPerRun) * double(runs) / seconds / 1e6);
  }
  return best;
}

void report(const char* label, size_t bodySize) {
  auto m = sampleRequest(bodySize);
  auto value = asValue(m);
  std::string text = qz::proto::encode(m);
  std::string plain = boost::json::serialize(value);
  size_t sink = 0;

  double enc = throughput(text.size(), [&] { sink += qz::proto::encode(m).size(); });
  double dec = throughput(text.size(), [&] {
    auto back = qz::proto::decode(text);
    sink += back ? back->Body.size() : 0;
  });
  double bEnc = throughput(plain.size(), [&] { sink += boost::json::serialize(value).size(); });
  double bDec = throughput(plain.size(), [&] {
    boost::system::error_code ec;
    sink += boost::json::parse(plain, ec).is_object();
  });
  double writeEnc = throughput(plain.size(), [&] { sink += qz::json::write(value).size(); });

  std::printf(
      "%-8s text %8zu B | encode %8.1f MB/s  decode %8.1f MB/s | "
      "json::write %8.1f MB/s | Boost serialize %8.1f MB/s  parse %8.1f MB/s\n",
      label, text.size(), enc, dec, writeEnc, bEnc, bDec);
  if (sink == 42) std::puts("");  // keeps the work observable
}

// Base64 of random bytes: encoding, and decoding with the vector blocks and without.
void reportBase64(const char* label, size_t size) {
  std::mt19937 rng(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  const std::string text = qz::encodeBase64(bytes);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t sink = 0;
  double enc = throughput(bytes.size(), [&] { sink += qz::encodeBase64(bytes).size(); });
  auto decode = [&] { sink += qz::decodeBase64To(text, out.data()).value_or(0); };
  double vec = throughput(text.size(), decode);
  qz::setVectorCode(false);
  double scalar = throughput(text.size(), decode);
  qz::setVectorCode(true);
  std::printf("%-8s base64 | encode %8.1f MB/s | decode %8.1f MB/s, scalar only %8.1f MB/s\n",
              label, enc, vec, scalar);
  if (sink == 42) std::puts("");
}

}  // namespace

int main() {
  std::puts("Message codec throughput (MB/s of JSON text; encode/decode include base64)");
  report("1 KiB", 1024);
  report("1 MiB", 1024 * 1024);
  reportBase64("1 KiB", 1024);
  reportBase64("1 MiB", 1024 * 1024);
  return 0;
}
