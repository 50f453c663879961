#pragma once
// The local time zone, as the system knows it. local_time-posix.cpp and local_time-win32.cpp
// implement it.

#include <cstdint>

namespace qz::platform {

// The local time zone's offset from UTC, in seconds east, at a Unix time (0 when unknown).
int localUTCOffset(int64_t unixSeconds);

}  // namespace qz::platform
