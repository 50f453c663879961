// The record reader on arbitrary JSON: the service's records of endpoints, stored requests,
// request details and replay results decode without crashing, and a decoded record written
// as --json output reads back to the same record.

#include <utility>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "requests.hpp"

namespace {

// Writes a record as --json output and decodes the text again.
template <class T>
std::pair<std::string, T> throughText(const T& record,
                                      qz::Result<T> (*decode)(const qz::json::Value&)) {
  using namespace qz;
  std::string written = json::write(toJSON(record), true);
  auto reread = json::parse(written);
  fuzz::require(reread.has_value(), "a written record is JSON", written);
  auto again = decode(*reread);
  fuzz::require(again.has_value(), "a written record decodes", written);
  return {written, *again};
}

// The first trip replaces bytes that are not UTF-8; from then on the record stays the same.
template <class T>
void checkRecord(const qz::json::Value& v, qz::Result<T> (*decode)(const qz::json::Value&)) {
  auto record = decode(v);
  if (!record) return;
  T settled = throughText(*record, decode).second;
  auto [twice, same] = throughText(settled, decode);
  qz::fuzz::require(throughText(same, decode).first == twice, "a written record reads back", twice);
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
