// Base64 on arbitrary text and bytes: what decodes encodes to the same bytes again, and any
// bytes survive encoding and decoding.

#include "fuzz_support.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);

  std::string encoded = json::encodeBase64(input);
  auto decoded = json::decodeBase64(encoded);
  fuzz::require(decoded && *decoded == input, "decode(encode(b)) == b", encoded);
  std::string viaWriter;
  json::appendBase64(viaWriter, input);
  fuzz::require(viaWriter == encoded, "the writer's base64 is the encoder's", viaWriter);

  if (auto bytes = json::decodeBase64(input)) {
    auto back = json::decodeBase64(json::encodeBase64(*bytes));
    fuzz::require(back && *back == *bytes, "accepted base64 survives a second trip", input);
  }
  return 0;
}
