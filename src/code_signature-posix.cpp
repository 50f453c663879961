#include "code_signature.hpp"

namespace qz::platform {

// Executables carry no signature of the system's kind here.
Result<std::optional<Publisher>> signedBy(const std::string& /*path*/) {
  return std::optional<Publisher>();
}

Status checkSignature(const std::string& /*path*/) {
  return {};
}

}  // namespace qz::platform
