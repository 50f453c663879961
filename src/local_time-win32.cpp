/*
 * Reads the local time's fields back as if they were UTC; the distance from the original time is
 * the offset.
 */
#include <ctime>

#include "local_time.hpp"

namespace qz::platform {

int localUTCOffset(int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t asUTC = _mkgmtime64(&local);
  return asUTC == -1 ? 0 : static_cast<int>(asUTC - t);
}

}  // namespace qz::platform
