// The JSON layer on arbitrary text: no crash, and what the reader accepts the writer writes
// as JSON that reads back to the same value, compact and indented alike.

#include "fuzz_support.hpp"
#include "json.hpp"

namespace {

// Writes v, reads the text back and returns it written again.
std::string throughText(const qz::json::Value& v, bool indent) {
  using namespace qz;
  std::string text = json::write(v, indent);
  fuzz::require(fuzz::validUTF8(text), "written JSON is UTF-8", text);
  auto again = json::parse(text);
  fuzz::require(again.has_value(), "written JSON reads back", text);
  return json::write(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);
  std::ignore = json::parseFirst(input);
  auto v = json::parse(input);
  if (!v) return 0;

  // The first trip replaces bytes that are not UTF-8 and settles each number's form; from
  // then on writing and reading change nothing.
  std::string settled = throughText(*v, false);
  auto reread = json::parse(settled);
  fuzz::require(reread.has_value(), "written JSON reads back", settled);
  fuzz::require(throughText(*reread, false) == settled, "written JSON is a fixed point", settled);
  fuzz::require(throughText(*v, true) == settled, "indented JSON holds the same value", settled);
  return 0;
}
