/*
 * Checks parsing and writing against fixed times, with the offset, the fraction, times before 1970
 * and malformed text. The expected values do not depend on the machine's time zone: where
 * localTimestamp is tested, its offsetSeconds is left unchecked.
 */
#include "timestamp.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

// The rows for 7 March 2026 name one instant in several offsets. Comparing unixSeconds as well as
// the text matters: a sign error made both in parsing and in writing would cancel out in the text.
TEST(Timestamp, WrittenBackWithItsOffsetAndTrimmedFraction) {
  struct Case {
    const char* in;
    const char* out;
    int64_t unixSeconds;
  } cases[] = {
      {"2026-03-07T09:05:03Z", "2026-03-07T09:05:03Z", 1772874303},
      {"2026-03-07T09:05:03.120000Z", "2026-03-07T09:05:03.12Z", 1772874303},
      {"2026-03-07T09:05:03.000Z", "2026-03-07T09:05:03Z", 1772874303},
      {"2026-03-07T10:35:03.5+01:30", "2026-03-07T10:35:03.5+01:30", 1772874303},
      {"2026-03-07T04:05:03-05:00", "2026-03-07T04:05:03-05:00", 1772874303},
      {"2026-03-07T09:05:03+00:00", "2026-03-07T09:05:03Z", 1772874303},
      // Digits beyond the ninth are dropped.
      {"2026-03-07T09:05:03.1234567891Z", "2026-03-07T09:05:03.123456789Z", 1772874303},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800},
  };
  for (const auto& c : cases) {
    auto t = parseTimestamp(c.in);
    // Stops the test on a refused input, since the lines below read the parsed value.
    ASSERT_TRUE(t) << c.in << ": " << t.error().msg;
    EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
  // The default value must match the parsed year 1 row above, with the year padded to four digits.
  EXPECT_EQ(formatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

// 7'999'999 ns tells dropping from rounding, which would give .008. The last two rows add offsets
// on both sides of UTC.
TEST(Timestamp, MillisecondsAreAlwaysThreeDigits) {
  const std::pair<Timestamp, const char*> cases[] = {
      {{1772874303, 0, 0}, "2026-03-07T09:05:03.000Z"},
      {{1772874303, 7'999'999, 0}, "2026-03-07T09:05:03.007Z"},
      {{1772874303, 120'000'000, 5 * 3600 + 1800}, "2026-03-07T14:35:03.120+05:30"},
      {{1772874303, 999'000'000, -8 * 3600}, "2026-03-07T01:05:03.999-08:00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Millis(t), want);
  // Milliseconds before 1970 borrow from the second before.
  Timestamp t = localTimestamp(-1);
  EXPECT_EQ(t.unixSeconds, -1);
  EXPECT_EQ(t.nanos, 999'000'000);
  t = localTimestamp(1772874303'042);
  EXPECT_EQ(t.unixSeconds, 1772874303);
  EXPECT_EQ(t.nanos, 42'000'000);
}

// The inputs fail at different stages: length or separators, the calendar (February 30), field
// ranges (second 60), and the zone ("+0100" has no colon, "Zjunk" has a tail).
TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  for (const char* bad :
       {"", "2026-03-07", "2026-03-07 09:05:03Z", "2026-03-07T09:05:03", "2026-02-30T09:05:03Z",
        "2026-13-07T09:05:03Z", "2026-03-07T24:00:00Z", "2026-03-07T09:60:00Z",
        "2026-03-07T09:05:60Z", "2026-03-07T09:05:03z", "2026-03-07T09:05:03+0100",
        "2026-03-07T09:05:03+24:00", "2026-03-07T09:05:03.Z", "2026-03-07T09:05:03Zjunk",
        "2026-x3-07T09:05:03Z"}) {
    auto t = parseTimestamp(bad);
    ASSERT_FALSE(t) << bad;
    // The message can be built by plain joining because none of these inputs holds a character
    // that quote escapes; a new case with one needs its escaped form here.
    EXPECT_EQ(t.error().msg, "parsing time \"" + std::string(bad) + "\" as RFC 3339: bad format");
  }
}

}  // namespace
}  // namespace qz
