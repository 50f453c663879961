#pragma once
// The times of stored requests: RFC 3339 as the service sends them, written back with the
// offset they came with, and the short local form of the listings ("Mar 7 09:05:03").

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qz {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z. The default is the empty time, 0001-01-01T00:00:00Z.
  int64_t unixSeconds = -62135596800;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC, as received
};

// "2006-01-02T15:04:05Z", with optional fractional seconds (beyond nine digits ignored) and
// "Z" or a signed "hh:mm" offset.
Result<Timestamp> parseTimestamp(std::string_view text);
// RFC 3339 in the received offset ("Z" for a zero one), fractional seconds only as far as
// they are not zero.
std::string formatRFC3339(const Timestamp& t);
// The same with exactly three fractional digits (milliseconds, the rest dropped).
std::string formatRFC3339Millis(const Timestamp& t);
// A Unix time in milliseconds, in the machine's local offset at that time.
Timestamp localTimestamp(int64_t unixMillis);
// The listing form in the machine's local time zone: "Mar 7 09:05:03".
std::string listingTime(const Timestamp& t);

}  // namespace qz
