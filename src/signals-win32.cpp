#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <csignal>

#include "signals.hpp"

namespace qz::platform {

namespace {

// Windows gives a console program a few seconds after the window closes (or the user logs
// off): hand the event to the program as SIGBREAK and keep this thread waiting, so the
// orderly close can run; the process ends when main returns.
BOOL WINAPI onConsoleClose(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  std::raise(SIGBREAK);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

std::vector<int> stopSignals() {
  static const bool closeWatched = SetConsoleCtrlHandler(onConsoleClose, TRUE) != 0;
  (void)closeWatched;
  return {SIGINT, SIGTERM, SIGBREAK};
}

void acceptInterrupt() {
  SetConsoleCtrlHandler(nullptr, FALSE);
}

void ignoreBrokenPipe() {}  // Windows raises no signal for a broken pipe

}  // namespace qz::platform
