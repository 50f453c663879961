#pragma once
// Which request headers carry secrets: their values are shown masked unless asked for.

#include <string_view>

namespace qz {

// Authorization, Cookie, API keys and the like, in any letter case.
bool isSecretHeader(std::string_view name);

}  // namespace qz
