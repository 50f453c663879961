#include "system_proxy.hpp"

namespace qz::platform {

std::optional<SystemProxy> systemProxy(const std::string&) {
  return std::nullopt;  // the proxy variables are the convention here
}

}  // namespace qz::platform
