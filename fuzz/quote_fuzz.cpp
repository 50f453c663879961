// The "%q" form on arbitrary bytes: one double-quoted string of valid UTF-8 with no control,
// bidi or other unprintable character left raw.

#include "fuzz_support.hpp"
#include "safe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string out = quote(fuzz::asText(data, size));
  fuzz::require(out.size() >= 2 && out.front() == '"' && out.back() == '"', "the result is quoted",
                out);
  fuzz::require(fuzz::validUTF8(out), "quoted text is UTF-8", out);
  for (size_t i = 0; i < out.size();) {
    size_t len;
    int32_t r = decodeRune(out, i, len);
    fuzz::require(!unsafeRune(r), "no control or bidi character is left raw", out);
    i += len;
  }
  return 0;
}
