/*
 * Converts between RFC 3339 text, Unix milliseconds and Timestamp. Parsing subtracts the written
 * offset to get UTC seconds and keeps the offset beside them; the RFC 3339 writers add it back
 * before splitting the seconds into calendar fields. The listing form ignores that stored offset
 * and asks the platform for the local one. Both ways of making a Timestamp here keep nanos from 0
 * to 999999999, which the writers rely on for their fraction digits.
 */
#include "timestamp.hpp"

#include <chrono>
#include <cstdio>

#include "local_time.hpp"
#include "text.hpp"

namespace qz {

namespace {

using namespace std::chrono;

constexpr int64_t secondsPerDay = 86400;

// Reads a fixed run of decimal digits at text[pos]; -1 when one is not a digit.
int digitsAt(std::string_view text, size_t pos, size_t count) {
  // The caller must make sure that pos + count lies within text; there is no bounds check here.
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool inRange(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil civilFrom(int64_t localSeconds) {
  int64_t days = localSeconds / secondsPerDay;
  int64_t rest = localSeconds % secondsPerDay;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest -1,
  // which becomes day -1 and rest 86399, or 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += secondsPerDay;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()),  int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(rest / 3600), int(rest / 60 % 60),        int(rest % 60)};
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

Error badTime(std::string_view text) {
  return Error{ErrorKind::plain, "parsing time " + quote(text) + " as RFC 3339: bad format"};
}

}  // namespace

Result<Timestamp> parseTimestamp(std::string_view text) {
  const std::string_view s = text;
  // The length test comes first, as it makes the fixed positions below readable. Twenty is the
  // shortest form: 19 characters and "Z".
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::unexpected(badTime(text));
  }
  const int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  const int h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  // A field with a non-digit arrives here as -1, which month and day cannot represent, so the
  // range tests below look at the plain integers first. ymd.ok() then catches days the month
  // lacks, such as February 30.
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (y < 0 || !inRange(mo, 1, 12) || !inRange(d, 1, 31) || !ymd.ok() || !inRange(h, 0, 23) ||
      !inRange(mi, 0, 59) || !inRange(se, 0, 59)) {
    return std::unexpected(badTime(text));
  }
  Timestamp t;
  size_t pos = 19;
  // A point without a digit after it is not consumed, so ".Z" is left for the zone check, which
  // refuses it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    // The first digit is worth 100000000 ns: ".12" gives 100000000 + 20000000. After the ninth
    // digit scale is 0, so further digits are read but add nothing.
    int32_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      t.nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    // The length is tested before any indexing. For a wrong length -1 fails the range test first,
    // so zone[0] and zone[3] are not read.
    const int zh = zone.size() == 6 ? digitsAt(zone, 1, 2) : -1;
    const int zm = zone.size() == 6 ? digitsAt(zone, 4, 2) : -1;
    if (!inRange(zh, 0, 23) || !inRange(zm, 0, 59) || (zone[0] != '+' && zone[0] != '-') ||
        zone[3] != ':') {
      return std::unexpected(badTime(text));
    }
    t.offsetSeconds = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  // The day count is widened before multiplying, since seconds since 1970 can exceed 32 bits.
  const int64_t localSeconds =
      int64_t(sys_days{ymd}.time_since_epoch().count()) * secondsPerDay + h * 3600 + mi * 60 + se;
  // Local time is ahead of UTC for a positive offset: 10:35:03+01:30 is 09:05:03 UTC.
  t.unixSeconds = localSeconds - t.offsetSeconds;
  return t;
}

namespace {

std::string dateAndTime(const Timestamp& t) {
  const Civil c = civilFrom(t.unixSeconds + t.offsetSeconds);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return date;
}

std::string zone(const Timestamp& t) {
  if (t.offsetSeconds == 0) return "Z";
  // Splits the magnitude and writes the sign separately, so -1800 gives "-00:30" although its hour
  // part is zero.
  const int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  return (t.offsetSeconds < 0 ? "-" : "+") + twoDigits(off / 3600) + ":" + twoDigits(off / 60 % 60);
}

}  // namespace

std::string formatRFC3339(const Timestamp& t) {
  std::string out = dateAndTime(t);
  if (t.nanos > 0) {
    // Adding 1000000000 keeps the leading zeros: 7000000 becomes "1007000000", then "007000000"
    // without the first digit, then "007" without the trailing zeros.
    std::string frac = std::to_string(1000000000 + int64_t(t.nanos)).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + zone(t);
}

std::string formatRFC3339Millis(const Timestamp& t) {
  // Integer division truncates, so 7999999 ns is 7 ms; 1000 + 7 without its first digit is "007".
  return dateAndTime(t) + "." + std::to_string(1000 + t.nanos / 1000000).substr(1) + zone(t);
}

Timestamp localTimestamp(int64_t unixMillis) {
  Timestamp t;
  t.unixSeconds = unixMillis / 1000;
  int64_t ms = unixMillis % 1000;
  // Keeps nanos from going negative: -1 ms becomes second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --t.unixSeconds;
  }
  t.nanos = static_cast<int32_t>(ms * 1000000);
  // Comes after the borrow, so the offset is looked up for the final second.
  t.offsetSeconds = platform::localUTCOffset(t.unixSeconds);
  return t;
}

std::string listingTime(const Timestamp& t) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is the one for t's own time, not for now, so a listing can mix entries from both
  // sides of a clock change.
  const Civil c = civilFrom(t.unixSeconds + platform::localUTCOffset(t.unixSeconds));
  return std::string(months[c.month - 1]) + " " + std::to_string(c.day) + " " + twoDigits(c.hour) +
         ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
}

}  // namespace qz
