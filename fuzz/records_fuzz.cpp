// The record reader on arbitrary JSON: the service's records of endpoints, stored requests,
// request details and replay results decode without crashing, and a decoded record written
// as --json output reads back to the same record.

#include "fuzz_support.hpp"
#include "json.hpp"
#include "requests.hpp"

namespace {

template <class T>
void checkRecord(const qz::json::Value& v, qz::Result<T> (*decode)(const qz::json::Value&)) {
  using namespace qz;
  auto record = decode(v);
  if (!record) return;
  std::string written = json::write(toJSON(*record), true);
  auto reread = json::parse(written);
  fuzz::require(reread.has_value(), "a written record is JSON", written);
  auto again = decode(*reread);
  fuzz::require(again.has_value(), "a written record decodes", written);
  fuzz::require(json::write(toJSON(*again), true) == written, "a written record reads back",
                written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  auto v = json::parse(fuzz::asText(data, size));
  if (!v) return 0;
  checkRecord(*v, decodeEndpoint);
  checkRecord(*v, decodeRequestSummary);
  checkRecord(*v, decodeRequestDetail);
  checkRecord(*v, decodeReplayResult);
  std::ignore = json::decodeList(*v, decodeRequestSummary);
  return 0;
}
