/*
 * Computes and checks the HMAC-SHA256 signature that a webhook request carries in one header.
 * signBody builds the header value, verifySignature rebuilds it from the body and compares, and
 * resign writes a fresh one, so all of them share a single format. Header names match without
 * regard to case.
 */
#include "signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "text.hpp"

namespace devservice {

namespace {

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (qz::equalFold(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::string signBody(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), md.data(), &len);
  // The result is the 7-character prefix and two digits for each of the 32 digest bytes, 71
  // characters in all.
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) out += qz::hex(md[i], 2);
  return out;
}

std::optional<SignatureVerdict> verifySignature(const HeaderList& headers, std::string_view body,
                                                std::string_view secret) {
  const std::string* sent = findHeader(headers, kSignatureHeader);
  if (!sent && secret.empty()) return std::nullopt;
  SignatureVerdict v{std::string(kSignatureProvider), "", ""};
  if (!sent) {
    v.state = "missing";
    v.detail = "no " + std::string(kSignatureHeader) + " header";
  } else if (secret.empty()) {
    v.state = "unchecked";
    v.detail = "no signing secret saved for this endpoint";
  } else {
    const std::string want = signBody(secret, body);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, but it reads want.size() bytes
    // from both sides, so the lengths must be compared first.
    const bool same =
        sent->size() == want.size() && CRYPTO_memcmp(sent->data(), want.data(), want.size()) == 0;
    v.state = same ? "valid" : "invalid";
    v.detail = same ? "HMAC-SHA256 of the body matches the saved secret"
                    : "HMAC-SHA256 of the body does not match the saved secret";
  }
  return v;
}

void resign(HeaderList& headers, std::string_view body, std::string_view secret) {
  // Old values go before the new one is appended, as findHeader returns the first match and would
  // pick a stale one.
  std::erase_if(headers, [](const Header& h) { return qz::equalFold(h.first, kSignatureHeader); });
  headers.emplace_back(std::string(kSignatureHeader), signBody(secret, body));
}

}  // namespace devservice
