// Base64 on arbitrary text and bytes: what decodes encodes to the same bytes again, any bytes
// survive encoding and decoding, and decoding in place decodes the same.

#include "base64.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);

  std::string encoded = encodeBase64(input);
  auto decoded = decodeBase64(encoded);
  fuzz::require(decoded && *decoded == input, "decode(encode(b)) == b", encoded);
  std::string viaWriter;
  appendBase64(viaWriter, input);
  fuzz::require(viaWriter == encoded, "the writer's base64 is the encoder's", viaWriter);

  auto bytes = decodeBase64(input);
  if (bytes) {
    auto back = decodeBase64(encodeBase64(*bytes));
    fuzz::require(back && *back == *bytes, "accepted base64 survives a second trip", input);
  }
  std::string inPlace(input);
  auto n = decodeBase64To(inPlace, inPlace.data());
  fuzz::require(n.has_value() == bytes.has_value() && (!n || inPlace.substr(0, *n) == *bytes),
                "decoding in place decodes the same", input);
  return 0;
}
