// The JSON layer on arbitrary text: no crash, and what the reader accepts the writer writes
// as JSON that reads back to the same text, compact and indented alike.

#include "fuzz_support.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);
  std::ignore = json::parseFirst(input);
  auto v = json::parse(input);
  if (!v) return 0;

  std::string compact = json::write(*v);
  fuzz::require(fuzz::validUTF8(compact), "written JSON is UTF-8", compact);
  auto again = json::parse(compact);
  fuzz::require(again.has_value(), "written JSON reads back", compact);
  fuzz::require(json::write(*again) == compact, "written JSON is a fixed point", compact);

  std::string indented = json::write(*v, true);
  auto fromIndented = json::parse(indented);
  fuzz::require(fromIndented.has_value(), "indented JSON reads back", indented);
  fuzz::require(json::write(*fromIndented) == compact, "indented JSON holds the same value",
                indented);
  return 0;
}
