#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console.hpp"

namespace qz::platform {

namespace {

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

void setUpStdStreams() {}

bool enableTerminalColor() {
  return true;
}

TerminalSequences::TerminalSequences() = default;
TerminalSequences::~TerminalSequences() = default;

bool startedInOwnConsoleWindow() {
  return false;
}

void waitForKeyPress() {}

Status writeStd(StdStream stream, std::string_view text) {
  // Straight to the descriptor, never through stdio: a write that blocks holds no stream
  // lock and leaves no buffered bytes that the exit would try to flush.
  const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return fail(std::string("write ") +
                  (stream == StdStream::out ? "/dev/stdout" : "/dev/stderr") + ": " +
                  std::strerror(n < 0 ? errno : EIO));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void setStdinBinary() {}

}  // namespace qz::platform
