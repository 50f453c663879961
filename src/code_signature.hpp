#pragma once
// Who signed an executable, and whether the system trusts that signature.
// code_signature-posix.cpp and code_signature-win32.cpp implement it.

#include <optional>
#include <string>

#include "error.hpp"

namespace qz::platform {

// The publisher named by an executable's Authenticode signature: the subject of the signing
// certificate, as its encoded name and its public key (to compare) and as the name to show.
struct Publisher {
  std::string subject;    // DER
  std::string publicKey;  // the key's algorithm and bits
  std::string name;       // the common name, or the whole name where there is none
};
// The publisher of the executable at path; nothing when it carries no signature (always
// elsewhere than on Windows).
Result<std::optional<Publisher>> signedBy(const std::string& path);
// Whether the system trusts the executable's signature (WinVerifyTrust on Windows: intact,
// made with a code-signing certificate whose chain ends at a trusted root, not revoked);
// the error says why not. Elsewhere it has nothing to check.
Status checkSignature(const std::string& path);

}  // namespace qz::platform
