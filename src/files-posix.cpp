#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>

#include "files.hpp"

namespace qz::platform {

namespace {
std::string errnoText(int err) {
  return std::strerror(err);
}
}  // namespace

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

bool isPermissionError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool isInUseError(const std::error_code& ec) {
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

bool isTransientFileError(const std::error_code& ec) {
  return isInUseError(ec);
}

bool runningProgramsHoldTheirFile() {
  return false;
}

std::vector<DirEntry> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<DirEntry> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    found.push_back(
        DirEntry{std::string(name),
                 std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(since))});
  }
  closedir(d);
  return found;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

std::string randomPart() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 10'000'000'000ULL);
}
}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return fail("lstat " + path + ": " + errnoText(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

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

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileResult<void> NewFile::write(std::string_view data) {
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
  int fd = static_cast<int>(std::exchange(handle_, -1));
  int syncErr = fsync(fd) != 0 ? errno : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0) return std::unexpected(fileError("sync", path_, syncErr));
  if (closeErr != 0) return std::unexpected(fileError("close", path_, closeErr));
  return {};
}

FileResult<void> moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(fileError("rename " + from, to, errno));
  }
  return {};
}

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

}  // namespace qz::platform
