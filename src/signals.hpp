#pragma once
// The signals that stop a command, and the ones it must not die of. signals-posix.cpp and
// signals-win32.cpp implement it.

#include <vector>

namespace qz::platform {

// The signals that ask a running command to stop: Ctrl+C and the terminate signal, and on
// Windows also Ctrl+Break and the closing of the console window (delivered as SIGBREAK,
// with the process kept alive for the orderly close).
std::vector<int> stopSignals();

// Undoes a parent's choice to have Ctrl+C ignored, which Windows hands down to the programs
// it starts, so that Ctrl+C stops a command here too. Nothing to do elsewhere.
void acceptInterrupt();

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
// process (nothing to do on Windows).
void ignoreBrokenPipe();

}  // namespace qz::platform
