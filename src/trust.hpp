#pragma once
// How qz decides whether to trust a TLS server: one place for every connection it makes
// over TLS (the tunnel, and local HTTPS delivery).

#include <openssl/types.h>

#include <string>

namespace qz::trust {

// Sets ctx up to verify every server it connects to against the system's trusted roots,
// or against SSL_CERT_FILE and SSL_CERT_DIR when they are set.
void useSystemTrust(SSL_CTX* ctx);

// For one connection of such a context: sends host as the server's name (unless it is an
// IP address) and requires the server's certificate to be valid for it. False when the
// name cannot be set.
bool expectHost(SSL* ssl, const std::string& host);

}  // namespace qz::trust
