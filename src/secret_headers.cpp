/*
 * Looks a header name up in a fixed list; a header missing from that list is not treated as
 * secret.
 */
#include "secret_headers.hpp"

#include "text.hpp"

namespace qz {

bool isSecretHeader(std::string_view name) {
  static constexpr std::string_view kSecret[] = {
      "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie",
      "X-Api-Key",     "X-Auth-Token",        "Api-Key"};
  for (auto s : kSecret) {
    if (equalFold(s, name)) return true;
  }
  return false;
}

}  // namespace qz
