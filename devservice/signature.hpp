#pragma once
// The one webhook signing scheme the service checks: the header X-Signature-256 holding
// "sha256=" and the hex HMAC-SHA256 of the body under the endpoint's saved secret.

#include <optional>
#include <string>
#include <string_view>

#include "store.hpp"

namespace devservice {

inline constexpr std::string_view kSignatureHeader = "X-Signature-256";
inline constexpr std::string_view kSignatureProvider = "hmac-sha256";

struct SignatureVerdict {
  std::string provider;
  std::string state;  // "valid", "invalid", "unchecked" or "missing"
  std::string detail;
};

// The header value that signs body with secret.
std::string signBody(std::string_view secret, std::string_view body);
// The verdict on a stored request; nothing when the request carries no signature header and
// its endpoint has no secret.
std::optional<SignatureVerdict> verifySignature(const HeaderList& headers, std::string_view body,
                                                std::string_view secret);
// Sets the signature header (replacing any spelling of its name) to sign body.
void resign(HeaderList& headers, std::string_view body, std::string_view secret);

}  // namespace devservice
