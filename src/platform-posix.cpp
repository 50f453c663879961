/*
 * Implements the platform layer for POSIX systems: standard streams, environment and terminal
 * queries, detached programs, files and socket settings. Steps that need no work here are empty
 * functions or fixed answers. Failures take two forms: Status and Result are built from text
 * alone, while FileResult also carries the error code, which tests such as isPermissionError can
 * sort. To replace a file, a NewFile can be created beside it, written, closed and then renamed
 * over it with moveFile, with keepAside saving the old one first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include "platform.hpp"

extern char** environ;

namespace qz::platform {

namespace {
std::string errnoText(int err) {
  return std::strerror(err);
}
}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void setUpStdStreams() {}

bool enableTerminalColor() {
  return true;
}

TerminalSequences::TerminalSequences() = default;
TerminalSequences::~TerminalSequences() = default;

void acceptInterrupt() {}

bool startedInOwnConsoleWindow() {
  return false;
}

void waitForKeyPress() {}

Status writeStd(StdStream stream, std::string_view text) {
  // Straight to the descriptor, never through stdio: a write that blocks holds no stream
  // lock and leaves no buffered bytes that the exit would try to flush.
  const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  // A write may take only part of the text, so the loop drops what was written and goes on with
  // the rest.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO; going round again could loop forever.
    if (n <= 0) {
      return fail(std::string("write ") +
                  (stream == StdStream::out ? "/dev/stdout" : "/dev/stderr") + ": " +
                  errnoText(n < 0 ? errno : EIO));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::vector<int> stopSignals() {
  return {SIGINT, SIGTERM};
}

namespace {

// Judges by the file type alone: a pipe, a regular file or a closed descriptor gives false.
bool isCharacterDevice(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace

bool stdoutIsTerminalDevice() {
  return isCharacterDevice(STDOUT_FILENO);
}

bool stderrIsTerminalDevice() {
  return isCharacterDevice(STDERR_FILENO);
}

// An empty variable counts as unset. A relative XDG_CONFIG_HOME is an error and does not fall back
// to HOME. With only HOME=/home/u set, the result is /home/u/.config; whether that directory
// exists is not checked.
Result<std::string> userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

char pathSeparator() {
  return '/';
}

std::optional<std::string> hostName() {
  // Zeroed, and one byte longer than gethostname is told, because a cut-off name may come back
  // without its terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// Asks the kernel's own link to the running program, so the result depends on neither argv[0] nor
// the working directory.
Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return p.string();
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // The child is not waited for: it outlives a short command, and init reaps it.
  std::vector<char*> argv;
  // posix_spawnp wants pointers to non-const char but does not change the strings. They belong to
  // program and args, which outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The handler must not scribble on our terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // Looks the program up in PATH when its name has no slash. The error number is the return value
  // itself, not errno. Success means the program was started and says nothing of how it ends.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("start " + program + ": " + errnoText(rc));
  return {};
}

// The URL travels as a single argument, with no shell command line built from it here that could
// split or expand it.
Status openURL(const std::string& url) {
  return startDetached("xdg-open", {url});
}

void setStdinBinary() {}

// Seconds east of UTC at that very moment, daylight saving included, so one zone can give 3600 in
// winter and 7200 in summer. A time that cannot be converted gives 0.
int localUTCOffset(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

// Writing to a pipe or socket whose reader has gone then fails with EPIPE, which writeStd can
// report, where the signal would end the process. The setting holds for the whole process.
void ignoreBrokenPipe() {
  signal(SIGPIPE, SIG_IGN);
}

// Two separate errors: EACCES for missing access rights, EPERM for an operation kept to the owner
// or a privileged user.
bool isPermissionError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool isInUseError(const std::error_code& ec) {
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

bool isTransientFileError(const std::error_code& ec) {
  return isInUseError(ec);
}

// A running program's file can be renamed or unlinked here; the process keeps using the file it
// started from.
bool runningProgramsHoldTheirFile() {
  return false;
}

std::vector<DirEntry> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<DirEntry> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    // The view points into the directory entry, which the next readdir may overwrite, so the name
    // is copied when it is stored.
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // A symbolic link reports its own time, not its target's. An entry that vanished since readdir
    // is skipped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // The cast is needed where system_clock ticks more coarsely than nanoseconds.
    found.push_back(
        DirEntry{std::string(name),
                 std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(since))});
  }
  closedir(d);
  return found;
}

// Follows symbolic links, so a link to a directory counts. A path that cannot be examined gives
// false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string installerCommand(const std::string& server) {
  return "curl -fsSL " + server + "/install.sh | sh";
}

// Three outcomes: the contents, an empty optional when the file does not exist, or an error for
// anything else. An existing but empty file gives an empty string, not an empty optional.
Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("open " + path + ": " + errnoText(errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      close(fd);
      return fail("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(data));
}

// Creates each parent in turn: /a/b leads to mkdir of /a and then /a/b, with the leading slash
// skipped. Directories already there keep their mode, and the umask narrows the mode of new ones.
Status makeDirs(const std::string& dir, int mode) {
  std::string path;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path = dir.substr(0, i);
      if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return fail("mkdir " + path + ": " + errnoText(errno));
      }
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return fail("mkdir " + dir + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + dir + ": not a directory");
  return {};
}

Status setMode(const std::string& path, int mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail("chmod " + path + ": " + errnoText(errno));
  }
  return {};
}

namespace {
FileError fileError(const std::string& op, const std::string& path, int err) {
  return FileError{op + " " + path + ": " + errnoText(err),
                   std::error_code(err, std::generic_category())};
}

// One generator for each thread, so no lock is needed. Numbers may repeat; createUnique relies on
// O_EXCL for uniqueness.
std::string randomPart() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 10'000'000'000ULL);
}
}  // namespace

// Settled at compile time by the target, not by the machine it runs on: a 32-bit x86 build for
// Linux gives qz-linux-386 even on a 64-bit system.
std::string releaseAssetName() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unix";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#else
  std::string arch = "unknown";
#endif
  return "qz-" + os + "-" + arch;
}

Result<std::string> resolveLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which has to go back through free. It
  // fails unless the whole path exists.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return fail("lstat " + path + ": " + errnoText(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// O_EXCL makes open fail when the name is taken, even by a symbolic link, so the file is certain
// to be new. Only that clash leads to another try; other errors end the search at once. Mode 0600
// keeps the file to its owner.
FileResult<NewFile> NewFile::createUnique(const std::string& dir, const std::string& prefix) {
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir + "/" + prefix + randomPart();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile(fd, path);
    if (errno != EEXIST) return std::unexpected(fileError("open", path, errno));
  }
  return std::unexpected(fileError("open", path, EEXIST));
}

// The source is left with -1, which marks it as holding nothing, so the descriptor is closed only
// once.
NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Closes without flushing to disk, and the file stays in its directory; removing an abandoned one
// is left to the caller.
NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileResult<void> NewFile::write(std::string_view data) {
  // After close or a move the handle is -1, and writing reports EBADF.
  if (handle_ < 0) return std::unexpected(fileError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileResult<void> NewFile::close() {
  if (handle_ < 0) return std::unexpected(fileError("close", path_, EBADF));
  // Gives the handle up before anything can fail, so neither the destructor nor a second close
  // touches a descriptor number that may have been reused.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  // Flushed before closing, so that a rename that follows does not put a name on data still
  // missing from the disk. Both steps run whatever happens, and the sync error is reported first.
  int syncErr = fsync(fd) != 0 ? errno : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0) return std::unexpected(fileError("sync", path_, syncErr));
  if (closeErr != 0) return std::unexpected(fileError("close", path_, closeErr));
  return {};
}

// Replaces an existing target in one step, but only within one file system.
FileResult<void> moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(fileError("rename " + from, to, errno));
  }
  return {};
}

// A hard link leaves the file under its old name too, so a later moveFile onto that name leaves no
// moment without it. After the fallback the old name is gone until something takes it.
FileResult<void> keepAside(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return {};
  // No hard links here (some file systems): move it aside instead.
  if (errno == EPERM || errno == EXDEV || errno == ENOTSUP || errno == EMLINK) {
    return moveFile(from, to);
  }
  return std::unexpected(fileError("rename " + from, to, errno));
}

void removeStaleFiles(const std::string& dir, const std::string& prefix, std::chrono::seconds age) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const time_t before = time(nullptr) - static_cast<time_t>(age.count());
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    // Uses lstat so that links are left alone, and removes only regular files last changed before
    // the limit: with an age of 3600, one changed half an hour ago stays. A failed removal is
    // ignored.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before) {
      unlink(path.c_str());
    }
  }
  closedir(d);
}

FileResult<void> chmodFile(const std::string& path, int mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fileError("chmod", path, errno));
  }
  return {};
}

FileResult<void> removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(fileError("remove", path, errno));
  return {};
}

// Executables carry no signature of the system's kind here.
Result<std::optional<Publisher>> signedBy(const std::string& /*path*/) {
  // A successful result with no publisher in it, as opposed to an error.
  return std::optional<Publisher>();
}

// Nothing is examined, so success here tells nothing about the file.
Status checkSignature(const std::string& /*path*/) {
  return {};
}

bool idleConnectionOpen(std::intptr_t socket) {
  char c;
  // Peeks without waiting, so waiting data stays unread. An open, quiet connection has nothing to
  // give and reports EAGAIN. A result of 0 means the peer closed, and a byte means data nobody
  // asked for; both count as not usable.
  ssize_t n = recv(static_cast<int>(socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds) {
  const int fd = static_cast<int>(socket);
  const int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#ifdef TCP_KEEPIDLE
  // Three unanswered probes end the connection.
  const int probes = 3;
  // With 60 seconds idle and an interval of 10, a silent peer is given up after about 60 + 3 * 10
  // = 90 seconds. The chain stops at the first setting refused, and those already made stay in
  // force.
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
       setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
       setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
#elif defined(TCP_KEEPALIVE)
  // Only the idle time is set in this branch; the interval between probes remains the system's.
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds) == 0;
  (void)intervalSeconds;
#endif
  return ok;
}

std::optional<SystemProxy> systemProxy(const std::string&) {
  return std::nullopt;  // the proxy variables are the convention here
}

}  // namespace qz::platform
