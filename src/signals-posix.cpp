/*
 * Lists the stop signals and ignores SIGPIPE process-wide, so such writes return EPIPE.
 */
#include <signal.h>

#include "signals.hpp"

namespace qz::platform {

std::vector<int> stopSignals() {
  return {SIGINT, SIGTERM};
}

void acceptInterrupt() {}

void ignoreBrokenPipe() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace qz::platform
