// The timestamp parser on arbitrary text: no crash, and an accepted time written in RFC 3339
// parses back to the same instant and offset.

#include "fuzz_support.hpp"
#include "timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  auto t = parseTimestamp(fuzz::asText(data, size));
  if (!t) return 0;
  std::string written = formatRFC3339(*t);
  auto again = parseTimestamp(written);
  fuzz::require(again.has_value(), "a written time parses", written);
  fuzz::require(again->unixSeconds == t->unixSeconds && again->nanos == t->nanos &&
                    again->offsetSeconds == t->offsetSeconds,
                "a written time is the same time", written);
  fuzz::require(formatRFC3339(*again) == written, "writing a time is a fixed point", written);
  std::ignore = listingTime(*t);
  return 0;
}
