// The checksum list on arbitrary text: the first line names the asset, the rest is the
// list. A digest found is 64 characters long and stands on a line of the list beside the
// asset's name.

#include "fuzz_support.hpp"
#include "upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view asset = input.substr(0, nl);
  std::string_view list = input.substr(nl + 1);
  auto digest = checksumEntry(list, asset);
  if (!digest) return 0;
  fuzz::require(digest->size() == 64, "a digest has 64 characters", *digest);
  size_t at = list.find(*digest);
  fuzz::require(at != std::string_view::npos, "the digest comes from the list", *digest);
  fuzz::require(list.find(asset) != std::string_view::npos, "the asset is named in the list",
                asset);
  return 0;
}
