// The release download (written and hashed in one pass) against the two-pass baseline of
// `curl -o` followed by `sha256sum`, on the same 200 MiB file from the same loopback server.
//
// Usage: download_bench [work-dir] [rounds]   (work-dir: where the files go, default the
// system's temporary directory; it should be on the disk an executable would live on)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sha256.hpp"
#include "upgrade.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Equals 209,715,200 bytes, a whole number of the 1 MiB blocks main writes, so the fill loop stops
// at exactly 200 blocks. report() has the 200 written out as a literal, so the two must change
// together.
constexpr size_t releaseSize = 200u << 20;
const char* const asset = "bench-release";

// Serves one file for every request, straight from the page cache with sendfile, so the
// server costs the same for both contenders.
class FileServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The socket is
  // already listening when the thread starts, so url() can be used as soon as the constructor
  // returns.
  explicit FileServer(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FileServer() {
    // Raised before shutdown makes a blocked accept4 return, so the loop's next test of the flag
    // ends it and join can finish.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  // The request is read up to its blank line but its path is not looked at, so the same file goes
  // out whatever URL is asked for. One recv may hold only part of the head, hence the loop.
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    int f = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(f, &st);
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                       "\r\nConnection: close\r\n\r\n";
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    off_t off = 0;
    while (off < st.st_size) {
      // sendfile may send less than asked and moves off forward itself, so the loop resumes where
      // it stopped; zero or an error abandons the answer.
      if (sendfile(c, f, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
    }
    close(f);
  }

  std::string path_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes a copy because it sorts, and needs at least one time. With 5 rounds the median is index 2;
// with 4 it is also index 2, the upper of the middle two.
void report(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double best = times.front(), median = times[times.size() / 2];
  std::printf("%-40s best %6.3f s (%7.1f MiB/s)   median %6.3f s (%7.1f MiB/s)\n", name, best,
              200 / best, median, 200 / median);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path area = work / ("qz-download-bench-" + std::to_string(getpid()));
  fs::create_directories(area / "dl");
  fs::path release = area / "dl" / asset;
  {
    // The scope closes the stream, which flushes its last bytes before the file is read back for
    // the digest.
    std::string block(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    std::ofstream out(release, std::ios::binary);
    for (size_t written = 0; written < releaseSize; written += block.size()) {
      for (auto& ch : block) {
        // A xorshift generator with a fixed nonzero start: every run writes the same bytes, and x
        // carries on from block to block, so the blocks differ.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string digest;
  {
    std::ifstream in(release, std::ios::binary);
    qz::Sha256 h;
    std::string buf(1 << 20, '\0');
    // A short last read fails the stream but still leaves bytes, which gcount reports; here the
    // 201st read gets none and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    digest = h.hexDigest();
  }
  FileServer server(release.string());
  std::printf("200 MiB release from %s, %d rounds, files in %s\n", server.url().c_str(), rounds,
              area.c_str());

  std::vector<double> ours, baseline;
  // Both contenders run in each round, so a slow spell of the machine tends to fall on both.
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto tmp = qz::download(Clock::now() + std::chrono::minutes(6), server.url(), asset, digest,
                            area.string());
    auto took = Clock::now() - start;
    if (!tmp) {
      std::fprintf(stderr, "download failed: %s\n", tmp.error().error.msg.c_str());
      return 1;
    }
    // Done outside the timed span, and it keeps copies from piling up over the rounds.
    fs::remove(*tmp);
    ours.push_back(seconds(took));

    std::string out = (area / "curl-out").string();
    // With && a failed curl skips the hash and makes rc nonzero. The measured time includes
    // starting the shell and both programs.
    std::string cmd = "curl -s -o '" + out + "' '" + server.url() + "/dl/" + asset +
                      "' && sha256sum '" + out + "' > /dev/null";
    start = Clock::now();
    int rc = std::system(cmd.c_str());
    took = Clock::now() - start;
    if (rc != 0) {
      std::fprintf(stderr, "baseline failed: %s\n", cmd.c_str());
      return 1;
    }
    fs::remove(out);
    baseline.push_back(seconds(took));
  }
  report("download (write + SHA-256, one pass, fsync)", ours);
  report("curl -o, then sha256sum", baseline);
  fs::remove_all(area);
  return 0;
}
