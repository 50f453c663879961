// A webhook's path with its dot segments resolved, on arbitrary bytes: it begins with "/",
// holds no dot segment under any of the separators servers read, and resolving it again
// changes nothing.

#include <string>

#include "fuzz_support.hpp"
#include "url.hpp"

namespace {

// Whether a segment reads as "." or ".." to a server that decodes "%2e" and drops ";...".
bool isDotSegment(std::string segment) {
  segment = segment.substr(0, segment.find(';'));
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string path = "/" + std::string(fuzz::asText(data, size));
  std::string out = removeDotSegments(path);
  fuzz::require(!out.empty() && out.front() == '/', "the path begins with /", out);
  fuzz::require(removeDotSegments(out) == out, "resolving twice changes nothing", out);
  // Every separator a server may read as "/" becomes one, then no segment may be a dot one.
  std::string slashed;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool escaped = c == '%' && i + 2 < out.size() &&
                   ((out[i + 1] == '2' && (out[i + 2] | 0x20) == 'f') ||
                    (out[i + 1] == '5' && (out[i + 2] | 0x20) == 'c'));
    if (escaped) i += 2;
    slashed += escaped || c == '\\' ? '/' : c;
  }
  for (size_t start = 1; start <= slashed.size();) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    fuzz::require(!isDotSegment(slashed.substr(start, end - start)), "no dot segment is left", out);
    start = end + 1;
  }
  return 0;
}
