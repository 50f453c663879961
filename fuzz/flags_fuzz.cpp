// The flag parser on arbitrary argument vectors (the input split at NUL bytes) with a flag of
// every kind: no crash, no exit, and the positionals it returns are words of the input in
// their order.

#include <cstdint>
#include <string>
#include <vector>

#include "flags.hpp"
#include "fuzz_support.hpp"

namespace {

std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul; (nul = input.find('\0', start)) != std::string_view::npos; start = nul + 1) {
    args.emplace_back(input.substr(start, nul - start));
  }
  args.emplace_back(input.substr(start));
  return args;
}

// True when want is a subsequence of have.
bool inOrder(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  size_t j = 0;
  for (const auto& w : want) {
    while (j < have.size() && have[j] != w) ++j;
    if (j == have.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::vector<std::string> args = splitAtNul(fuzz::asText(data, size));
  FlagSet flags("fuzz", FlagSet::OnError::returnError);
  std::string server, endpoint;
  bool json = false, quiet = false;
  int limit = 0;
  int64_t before = 0;
  std::vector<std::string> headers;
  flags.stringFlag(&server, "server", "", "base URL of the service");
  flags.stringFlag(&endpoint, "endpoint", "", "endpoint name");
  flags.boolFlag(&json, "json", false, "print JSON");
  flags.boolFlag(&quiet, "q", false, "quiet");
  flags.intFlag(&limit, "limit", 50, "how many");
  flags.int64Flag(&before, "before", 0, "older than this id");
  flags.listFlag(&headers, "H", "a header");
  std::string printed;
  flags.setOutput([&printed](std::string_view s) { printed += s; });

  auto positionals = parse(flags, args);
  if (positionals) {
    fuzz::require(inOrder(*positionals, args), "positionals are input words in order");
  } else {
    fuzz::require(!printed.empty(), "a refused flag says why");
  }
  return 0;
}
