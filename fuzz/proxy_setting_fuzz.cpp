// The proxy settings and what a proxy asks for, on arbitrary bytes: the input's lines are a
// proxy URL, a NO_PROXY list, a host, a system proxy list, a bypass list and challenges.
// A proxy URL read is one that reads back the same, a host matches a list whatever its case
// and whether or not an IPv6 address has its brackets, and a challenge's scheme is a token.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "proxy.hpp"

namespace {

std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    out.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  out.resize(std::max<size_t>(out.size(), 6));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkSetting(std::string_view setting) {
  using namespace qz;
  auto p = proxy::parse(setting);
  if (!p) {
    fuzz::require(!p.error().msg.empty(), "a refused setting says why");
    return;
  }
  fuzz::require(!p->host.empty() && !p->port.empty(), "a proxy has a host and a port");
  long port = std::atol(p->port.c_str());
  fuzz::require(port >= 1 && port <= 65535, "a proxy's port is in range", p->port);
  auto again = proxy::parse(p->url());
  fuzz::require(
      again && again->scheme == p->scheme && again->host == p->host && again->port == p->port,
      "a proxy's URL reads back the same", p->url());
}

void checkNoProxy(std::string_view list, std::string_view host) {
  using namespace qz;
  using proxy::noProxyMatches;
  bool direct = noProxyMatches(list, host);
  if (list == "*") fuzz::require(direct, "the wildcard matches every host");
  fuzz::require(noProxyMatches(list, upper(host)) == direct, "a host matches in any case", host);
  if (host.find(':') != std::string_view::npos && host.find_first_of("[]") == host.npos) {
    fuzz::require(noProxyMatches(list, "[" + std::string(host) + "]") == direct,
                  "an IPv6 host matches with or without brackets", host);
  }
}

bool tokenChar(char c) {
  return c != ' ' && c != '\t' && c != ',' && c != '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  auto in = lines(fuzz::asText(data, size));
  checkSetting(in[0]);
  checkNoProxy(in[1], in[2]);

  std::string chosen = proxy::systemProxyFor(in[3], "https");
  fuzz::require(chosen.size() <= in[3].size(), "the system's choice is part of its list");
  if (!chosen.empty()) checkSetting(chosen);
  (void)proxy::systemBypassed(in[4], in[2], "443");

  std::vector<std::string> challenges(in.begin() + 5, in.end());
  for (const auto& scheme : proxy::challengeSchemes(challenges)) {
    fuzz::require(!scheme.empty(), "a scheme is not empty");
    for (char c : scheme) fuzz::require(tokenChar(c), "a scheme is one token", scheme);
  }
  return 0;
}
