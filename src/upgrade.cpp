#include "upgrade.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api.hpp"
#include "code_signature.hpp"
#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "console.hpp"
#include "files.hpp"
#include "flags.hpp"
#include "package_manager.hpp"
#include "programs.hpp"
#include "proxy.hpp"
#include "safe.hpp"
#include "sha256.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "version.hpp"

namespace qz {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t versionReadLimit = 256;
constexpr size_t checksumReadLimit = 64 * 1024;
// The download client's own limit, under the command's deadline.
const HttpClient downloadClient{300s};
// Test seam: a smaller release size limit (bytes), so tests need not serve 200 MiB.
constexpr const char* downloadLimitSeam = "QZ_TEST_SEAM_DOWNLOAD_LIMIT";
// The name of a download in progress begins so.
constexpr const char* partialPrefix = ".duskferry-upgrade-";

// Splits s at runs of white space (in the Unicode sense).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos, end = 0;
  while (i < s.size()) {
    size_t len = 1;
    bool space = isSpaceRune(decodeRune(s, i, len));
    if (!space) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    } else if (start != std::string_view::npos) {
      out.push_back(s.substr(start, end - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start, end - start));
  return out;
}

// A request for url that must be done by the deadline (and within the client's own limit).
Result<HttpRequest> requestBy(Deadline deadline, std::string url) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return fail("context deadline exceeded");
  HttpRequest req;
  req.url = std::move(url);
  req.headers.emplace_back("User-Agent", userAgent());
  req.timeout = left;
  return req;
}

// GETs a small file of the download area, reading at most limit bytes of a 200 answer and
// stopping once more than that arrived. Any other status is the error "<url> returned <status>".
// With keepPartial, a body that breaks off is taken up to its last complete line.
Result<std::string> fetchSmall(Deadline deadline, const std::string& url, size_t limit,
                               bool keepPartial) {
  auto req = requestBy(deadline, url);
  if (!req) return fail(req.error());
  std::string body;
  bool ok = false;
  BodySink sink = [&](const HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return false;
    ok = true;
    body.append(chunk.substr(0, limit + 1 - body.size()));
    return body.size() <= limit;
  };
  auto res = httpDo(apiClient, *req, sink);
  if (!res && keepPartial && ok) return body.substr(0, body.rfind('\n') + 1);  // whole lines
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(redactPassword(url) + " returned " + res->statusText);
  return body;
}

// The download's progress on one line of standard output, redrawn in place a few times a
// second and cleared at the end; nothing at all when standard output is not a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(bool show) : show_(show) {}
  ~ProgressLine() { finish(); }

  void start(uint64_t total) {
    total_ = total;
    started_ = Clock::now();
  }
  void add(size_t n) {
    done_ += n;
    if (!show_) return;
    auto now = Clock::now();
    if (drawn_ && now - lastDraw_ < 100ms) return;
    lastDraw_ = now;
    if (!drawn_) sequences_.emplace();  // escape sequences on for as long as the line shows
    drawn_ = true;
    draw(now);
  }
  void finish() {
    if (drawn_) writeOut(redrawLine("", width_, sequences_->available()));
    sequences_.reset();
    drawn_ = false;
    show_ = false;
  }

 private:
  void draw(Clock::time_point now) {
    double secs = std::chrono::duration<double>(now - started_).count();
    std::string text = progressText(done_, total_, secs);
    writeOut(redrawLine(text, width_, sequences_->available()));
    width_ = std::max(width_, text.size());
  }

  bool show_;
  bool drawn_ = false;
  size_t width_ = 0;
  std::optional<platform::TerminalSequences> sequences_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastDraw_{};
};

// The Content-Length of a response, or 0 when absent or unreadable.
uint64_t contentLength(const HttpResponse& head) {
  for (const auto& [name, values] : head.headers) {
    if (!equalFold(name, "Content-Length") || values.empty()) continue;
    char* end = nullptr;
    unsigned long long n = std::strtoull(values.front().c_str(), &end, 10);
    return end && *end == '\0' ? n : 0;
  }
  return 0;
}

// The body of a 200 answer streamed into a new temporary file and a digest at once,
// through a buffer so that the disk sees large writes.
struct ReleaseSink {
  ReleaseSink(const std::string& dir, uint64_t limit, ProgressLine& progress)
      : dir_(dir), limit_(limit), progress_(progress) {}

  // Takes one chunk of the answer; the head of a 200 answer (an empty chunk) creates the file.
  bool take(const HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return false;
    if (!file_ && !open(head)) return false;
    chunk = chunk.substr(0, limit_ - received_);
    received_ += chunk.size();
    hash_.update(chunk);
    buffer_.append(chunk);
    progress_.add(chunk.size());
    if (buffer_.size() >= bufferSize && !flush()) return false;
    return received_ < limit_;
  }

  bool open(const HttpResponse& head) {
    auto file = platform::NewFile::createUnique(dir_, partialPrefix);
    if (!file) {
      createError_ = file.error();
      return false;
    }
    file_ = std::move(*file);
    progress_.start(std::min(contentLength(head), limit_));
    return true;
  }

  bool flush() {
    if (buffer_.empty() || writeError_) return !writeError_;
    if (auto w = file_->write(buffer_); !w) writeError_ = w.error();
    buffer_.clear();
    return !writeError_;
  }

  static constexpr size_t bufferSize = 1 << 20;
  std::string dir_;
  uint64_t limit_;
  ProgressLine& progress_;
  std::optional<platform::FileError> createError_;
  std::optional<platform::NewFile> file_;
  std::optional<platform::FileError> writeError_;
  uint64_t received_ = 0;
  Sha256 hash_;
  std::string buffer_;
};

Error plainError(std::string msg) {
  return Error{ErrorKind::plain, std::move(msg)};
}

std::unexpected<DownloadError> downloadFailure(Error e, bool permission = false) {
  return std::unexpected(DownloadError{std::move(e), permission});
}

std::unexpected<DownloadError> downloadFailure(const platform::FileError& e) {
  return downloadFailure(plainError(e.msg), platform::isPermissionError(e.code));
}

std::string reinstallHint(const std::string& what, const std::string& server) {
  return what + ". Re-run the installer instead:\n  " +
         platform::installerCommand(redactPassword(server));
}

// The release size limit, lowered by the test seam when it names a smaller number.
uint64_t releaseLimit() {
  const char* seam = std::getenv(downloadLimitSeam);
  if (!seam || !*seam) return releaseSizeLimit;
  char* end = nullptr;
  unsigned long long n = std::strtoull(seam, &end, 10);
  return (end && *end == '\0' && n < releaseSizeLimit) ? n : releaseSizeLimit;
}

}  // namespace

Result<std::string> latestVersion(Deadline deadline, const std::string& server) {
  auto body = fetchSmall(deadline, server + "/dl/VERSION", versionReadLimit, false);
  if (!body) return body;
  std::string version(trimSpace(std::string_view(*body).substr(0, versionReadLimit)));
  if (version.empty() || version.find_first_of(" \n/") != std::string::npos) {
    return fail("unexpected version " + quote(version));
  }
  return version;
}

namespace {
// What updates this copy: its package manager's command, or ours.
std::string upgradeCommand() {
  auto manager = runningPackageManager();
  return manager ? manager->command : "qz upgrade";
}
}  // namespace

void upgradeNotice(const std::string& server) {
  if (std::string_view(buildVersion) == "dev") return;
  auto version = latestVersion(Clock::now() + 2s, server);
  if (!version || *version == buildVersion) return;
  writeErr(dim("A newer build of the CLI is available (" + safe(*version) +
               "). Run: " + upgradeCommand()) +
           "\n");
}

Result<std::string> installedBinary() {
  auto exe = platform::executablePath();
  if (!exe) return exe;
  return platform::resolveLinks(*exe);
}

namespace {
// "12.3 MiB"
std::string humanBytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  while (n >= 1024 && u < 3) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return buf;
}
}  // namespace

std::string progressText(uint64_t done, uint64_t total, double seconds) {
  std::string line = "  " + humanBytes(static_cast<double>(done));
  if (total > 0) {
    line += " / " + humanBytes(static_cast<double>(total));
    line += "  " + std::to_string(std::min<uint64_t>(100, done * 100 / total)) + "%";
  }
  // A rate over the first moments says little.
  if (seconds >= 0.25) line += "  " + humanBytes(static_cast<double>(done) / seconds) + "/s";
  return line;
}

std::string redrawLine(std::string_view text, size_t width, bool escapes) {
  std::string out = "\r";
  out += text;
  if (escapes) return out + "\x1b[K";
  if (width > text.size()) out.append(width - text.size(), ' ');
  if (text.empty()) out += '\r';
  return out;
}

std::optional<std::string> checksumEntry(std::string_view list, std::string_view asset) {
  if (list.size() > checksumReadLimit) {
    // The line that runs past the limit is not complete, unless the limit falls on its end.
    bool endsAtLimit = list[checksumReadLimit] == '\n';
    list = list.substr(0, checksumReadLimit);
    if (!endsAtLimit) list = list.substr(0, list.rfind('\n') + 1);
  }
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.size() == 2 && f[1] == asset && f[0].size() == 64) return std::string(f[0]);
  }
  return std::nullopt;
}

Result<std::string> expectedChecksum(Deadline deadline, const std::string& server,
                                     const std::string& asset) {
  // A list that breaks off counts as far as it came.
  auto list = fetchSmall(deadline, server + "/dl/checksums.txt", checksumReadLimit, true);
  if (!list) return list;
  auto digest = checksumEntry(*list, asset);
  if (!digest) return fail("no checksum listed for " + asset);
  return *digest;
}

std::expected<std::string, DownloadError> download(Deadline deadline, const std::string& server,
                                                   const std::string& asset,
                                                   const std::string& expected,
                                                   const std::string& dir, uint64_t limit) {
  std::string url = server + "/dl/" + asset;
  auto req = requestBy(deadline, url);
  if (!req) return downloadFailure(req.error());
  ProgressLine progress(Terminal::standard().stdoutIsTerminal());
  ReleaseSink sink(dir, limit, progress);
  BodySink take = [&sink](const HttpResponse& head, std::string_view chunk) {
    return sink.take(head, chunk);
  };
  auto res = httpDo(downloadClient, *req, take);
  progress.finish();
  if (!sink.file_) {
    if (!res) return downloadFailure(res.error());
    if (res->status != 200)
      return downloadFailure(plainError(redactPassword(url) + " returned " + res->statusText));
    // An empty release still gets its (empty) file.
    if (!sink.createError_) sink.open(*res);
    if (sink.createError_) return downloadFailure(*sink.createError_);
  }

  std::string tmp = sink.file_->path();
  sink.flush();
  auto closed = sink.file_->close();
  auto discard = [&](Error e, bool permission) {
    (void)platform::removeFile(tmp);
    return downloadFailure(std::move(e), permission);
  };
  std::optional<Error> copyError;
  bool permission = false;
  if (sink.writeError_) {
    copyError = plainError(sink.writeError_->msg);
    permission = platform::isPermissionError(sink.writeError_->code);
  } else if (!res) {
    copyError = res.error();
  }
  if (copyError || !closed) {
    Error e = copyError.value_or(Error{});
    if (!closed) {
      e.msg = copyError ? e.msg + "\n" + closed.error().msg : closed.error().msg;
      permission = permission || platform::isPermissionError(closed.error().code);
    }
    return discard(std::move(e), permission);
  }

  std::string got = sink.hash_.hexDigest();
  if (got != expected) {
    return discard(plainError("checksum mismatch for " + asset + ": expected " + expected +
                              ", got " + got + ". Nothing was changed"),
                   false);
  }
  if (auto mode = platform::chmodFile(tmp, 0755); !mode) {
    return discard(plainError(mode.error().msg), platform::isPermissionError(mode.error().code));
  }
  return tmp;
}

Status checkPublisher(const std::string& downloaded, const std::string& exe,
                      const std::string& asset) {
  auto running = platform::signedBy(exe);
  if (!running) return fail(running.error());
  if (!*running) return {};
  auto refuse = [&](const std::string& why) {
    return fail("signature check failed for " + asset + ": " + why + ". Nothing was changed");
  };
  if (auto trusted = platform::checkSignature(downloaded); !trusted) {
    return refuse(trusted.error().msg);
  }
  auto signer = platform::signedBy(downloaded);
  if (!signer) return refuse(signer.error().msg);
  if (!*signer) return refuse("it is not signed");
  if ((*signer)->subject != (*running)->subject) {
    return refuse("it is signed by " + quote((*signer)->name) + ", not by " +
                  quote((*running)->name) + ", who signed this qz");
  }
  // A certificate in the same name from elsewhere is not the publisher's: the key must be
  // the one this qz was signed with.
  if ((*signer)->publicKey != (*running)->publicKey) {
    return refuse("it is signed in the name of " + quote((*signer)->name) +
                  " but with another key than this qz");
  }
  return {};
}

std::string asideName(const std::string& exe, int n) {
  return n <= 1 ? exe + ".old" : exe + ".old-" + std::to_string(n);
}

int asideNumber(std::string_view exeName, std::string_view name) {
  if (!name.starts_with(exeName)) return 0;
  name.remove_prefix(exeName.size());
  if (name == ".old") return 1;
  if (!name.starts_with(".old-") || name.size() == 5 || name.size() > 9) return 0;
  name.remove_prefix(5);
  if (name.front() == '0' || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  int n = std::stoi(std::string(name));
  return n >= 2 ? n : 0;
}

namespace {

// The folder and the file name of a path, split at its last separator.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return {".", path};
  return {path.substr(0, sep == 0 ? 1 : sep), path.substr(sep + 1)};
}

// The numbers of the set-aside copies of exe that exist.
std::vector<int> asideCopies(const std::string& exe) {
  auto [dir, name] = splitPath(exe);
  std::vector<int> numbers;
  for (const auto& entry : platform::entriesWithPrefix(dir, name + ".old")) {
    if (int n = asideNumber(name, entry.name); n > 0) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

void removeSurplusAsideCopies() {
  if (!platform::runningProgramsHoldTheirFile()) return;
  auto exe = platform::executablePath();
  if (!exe) return;
  auto numbers = asideCopies(*exe);
  // The newest copy is the previous build, kept until the next upgrade.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    (void)platform::removeFile(asideName(*exe, numbers[i]));
  }
}

void removeStalePartialDownloads(const std::string& dir,
                                 std::chrono::system_clock::time_point olderThan) {
  // A download in progress writes all the time: an hour without a write means it was killed.
  for (const auto& entry : platform::entriesWithPrefix(dir, partialPrefix)) {
    if (entry.modified < olderThan) {
      (void)platform::removeFile(dir + platform::pathSeparator() + entry.name);
    }
  }
}

Result<std::string> replaceExecutable(const std::string& tmp, const std::string& exe,
                                      const std::string& server, const FileOps& ops) {
  // Copies set aside by earlier upgrades go, but for those a running program still holds
  // (a listen started before the last upgrade): the previous build takes a name after theirs.
  int kept = 0;
  for (int n : asideCopies(exe)) {
    if (!ops.remove(asideName(exe, n))) kept = n;
  }
  const std::string old = asideName(exe, kept + 1);
  // Where it can, the previous build gets its second name first and the new one then
  // replaces the executable in one step: a kill at any moment leaves one of the two there.
  if (auto aside = platform::patiently([&] { return ops.aside(exe, old); }, ops.patience); !aside) {
    (void)ops.remove(tmp);
    if (platform::isInUseError(aside.error().code)) {
      return fail("cannot replace " + exe +
                  ": it is in use by another program; run qz upgrade again once it is closed");
    }
    if (platform::isPermissionError(aside.error().code)) {
      return fail(reinstallHint("cannot replace " + exe, server));
    }
    return fail(aside.error().msg);
  }
  if (auto in = platform::patiently([&] { return ops.move(tmp, exe); }, ops.patience); !in) {
    // Back in place (a no-op where it never left), the second name goes.
    if (platform::patiently([&] { return ops.move(old, exe); }, ops.patience))
      (void)ops.remove(old);
    (void)ops.remove(tmp);
    if (platform::isInUseError(in.error().code)) {
      return fail("cannot replace " + exe +
                  ": the downloaded build is in use by another program (a virus scanner may be "
                  "checking it); run qz upgrade again in a moment");
    }
    return fail(in.error().msg);
  }
  return old;
}

namespace {

// What upgrade's flags set.
struct UpgradeOptions {
  Common c;
  bool check = false;

  void registerFlags(FlagSet& flags) {
    c.registerFlags(flags);
    flags.boolFlag(&check, "check", false, "only report whether a newer build exists");
  }
};

}  // namespace

std::vector<FlagName> upgradeFlagNames() {
  return declaredFlags<UpgradeOptions>();
}

Status cmdUpgrade(const Args& args) {
  UpgradeOptions o;
  FlagSet flags("upgrade");
  o.registerFlags(flags);
  auto& [c, check] = o;
  if (auto positionals = parse(flags, args); !positionals) return fail(positionals.error());
  if (auto cfg = c.resolve(); !cfg) return fail(cfg.error());

  Deadline deadline = Clock::now() + 360s;
  auto version = latestVersion(deadline, c.server);
  if (!version) return fail(wrap("could not check for updates", version.error()));
  const std::string build = buildVersion;
  if (*version == build) {
    writeOut("duskferry " + build + " is the current build.\n");
    return {};
  }
  // The service's text, shown safely on a terminal.
  const std::string shownVersion = safeOnStdout(*version);
  // A copy that a package manager installed is updated through it.
  auto exe = installedBinary();
  const auto manager = exe ? packageManagerOf(*exe, platform::isDirectory) : std::nullopt;
  if (check) {
    writeOut("duskferry " + build + " is installed; " + shownVersion +
             " is available. Run: " + (manager ? manager->command : "qz upgrade") + "\n");
    return {};
  }
  if (manager) {
    return fail(*exe + " was installed by " + manager->name + ". Update it through " +
                manager->name + " instead:\n  " + manager->command);
  }
  if (build == "dev") return fail("this is a development build; rebuild it from source instead");
  if (!exe) return fail(exe.error());
  // The folder by text, not through std::filesystem, which reads a narrow name in the
  // Windows code page and would garble a name beyond ASCII.
  const std::string dir = splitPath(*exe).first;
  std::string asset = platform::releaseAssetName();
  writeOut("Upgrading duskferry " + build + " to " + shownVersion + " (" + asset + ")\n");

  auto digest = expectedChecksum(deadline, c.server, asset);
  if (!digest) return fail(digest.error());
  removeStalePartialDownloads(dir, std::chrono::system_clock::now() - 1h);
  auto tmp = download(deadline, c.server, asset, *digest, dir, releaseLimit());
  if (!tmp) {
    if (tmp.error().permission) return fail(reinstallHint("cannot write to " + dir, c.server));
    return fail(tmp.error().error);
  }
  if (auto st = checkPublisher(*tmp, *exe, asset); !st) {
    (void)platform::removeFile(*tmp);
    return st;
  }
  auto old = replaceExecutable(*tmp, *exe, c.server);
  if (!old) return fail(old.error());

  writeOut(green("Upgraded:") + " duskferry " + shownVersion + " installed at " + *exe + "\n");
  writeOut("You can delete " + *old + ".\n");
  return {};
}

}  // namespace qz
