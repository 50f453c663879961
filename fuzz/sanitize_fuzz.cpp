// The terminal sanitizer on arbitrary bytes: the result is UTF-8 in which no control or
// bidi character survives (line feeds and tabs only in block mode), sanitizing it again
// changes nothing, and the quick scan agrees with the full pass.

#include "fuzz_support.hpp"
#include "safe.hpp"

namespace {

void check(std::string_view input, bool block) {
  using namespace qz;
  std::string out = sanitize(input, block).str();
  fuzz::require(fuzz::validUTF8(out), "sanitized text is UTF-8", out);
  for (size_t i = 0; i < out.size();) {
    size_t len;
    int32_t r = decodeRune(out, i, len);
    bool allowed = block && (r == '\n' || r == '\t');
    fuzz::require(!unsafeRune(r) || allowed, "no forbidden control survives", out);
    i += len;
  }
  fuzz::require(sanitize(out, block) == out, "sanitizing is idempotent", out);
  fuzz::require(isSafe(input, block) == (out == input), "isSafe agrees with sanitize", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qz::fuzz::asText(data, size);
  check(input, false);
  check(input, true);
  return 0;
}
