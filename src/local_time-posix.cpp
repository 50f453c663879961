/*
 * Asks localtime_r for the local time's fields and takes the offset from tm_gmtoff.
 */
#include <ctime>

#include "local_time.hpp"

namespace qz::platform {

int localUTCOffset(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace qz::platform
