/*
 * Describes the running process and its machine, and launches other programs, on POSIX systems.
 * Opening a URL goes through the same detached spawn as any other program, so success means only
 * that the handler was started. The release name is settled at compile time by the target's
 * predefined macros.
 */
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "programs.hpp"

extern char** environ;

namespace qz::platform {

std::optional<std::string> hostName() {
  // The zeroed last byte is never offered to gethostname, so a name that fills the rest still ends
  // in a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return p.string();
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // The child is not waited for: it outlives a short command, and init reaps it.
  std::vector<char*> argv;
  // These pointers borrow from program and args, which outlive the spawn call; the null entry ends
  // the list.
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
  // A name without a slash, such as xdg-open, is looked up in PATH. The error number is returned,
  // not left in errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("start " + program + ": " + std::strerror(rc));
  return {};
}

Status openURL(const std::string& url) {
  return startDetached("xdg-open", {url});
}

std::string installerCommand(const std::string& server) {
  return "curl -fsSL " + server + "/install.sh | sh";
}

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
  // A 64-bit ARM Linux build gives "qz-linux-arm64".
  return "qz-" + os + "-" + arch;
}

}  // namespace qz::platform
