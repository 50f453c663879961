// The JSON layer on arbitrary text: no crash; no number reads as NaN; what the reader accepts
// the writer writes as JSON that reads back to the same value, compact and indented alike;
// and a string of any \u escapes (lone surrogates too) reads as UTF-8. A number beyond the
// double range reads as infinite, so that decoding it into a field fails naming the field;
// such values are left out of the round trip, since JSON cannot write them.

#include <cmath>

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

// Whether every number in v satisfies ok.
template <class Pred>
bool everyNumber(const qz::json::Value& v, Pred ok) {
  if (v.is_double()) return ok(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!everyNumber(e, ok)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (!everyNumber(m.value(), ok)) return false;
    }
  }
  return true;
}

// A string literal of \u escapes, one for each two bytes of input: valid JSON whatever the
// code units are.
void checkEscapes(std::string_view input) {
  using namespace qz;
  std::string literal = "\"";
  for (size_t i = 0; i + 1 < input.size() && i < 16; i += 2) {
    auto unit = static_cast<uint32_t>(static_cast<unsigned char>(input[i]) << 8 |
                                      static_cast<unsigned char>(input[i + 1]));
    literal += "\\u" + hex(unit, 4);
  }
  literal += "\"";
  auto v = json::parse(literal);
  fuzz::require(v.has_value(), "every \\u escape is read", literal);
  fuzz::require(v->is_string() && fuzz::validUTF8(v->get_string()), "escapes read as UTF-8",
                literal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);
  checkEscapes(input);
  std::ignore = json::parseFirst(input);
  auto v = json::parse(input);
  if (!v) return 0;
  fuzz::require(everyNumber(*v, [](double d) { return !std::isnan(d); }), "no number reads as NaN",
                input);
  if (!everyNumber(*v, [](double d) { return std::isfinite(d); })) return 0;

  // The first trip replaces bytes that are not UTF-8 and settles each number's form; from
  // then on writing and reading change nothing.
  std::string settled = throughText(*v, false);
  auto reread = json::parse(settled);
  fuzz::require(reread.has_value(), "written JSON reads back", settled);
  fuzz::require(throughText(*reread, false) == settled, "written JSON is a fixed point", settled);
  fuzz::require(throughText(*v, true) == settled, "indented JSON holds the same value", settled);
  return 0;
}
