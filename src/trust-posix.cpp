// Elsewhere than Windows, OpenSSL verifies servers itself, against the system's bundle and
// directory (or SSL_CERT_FILE and SSL_CERT_DIR, which it reads in their place).

#include <openssl/ssl.h>

#include "trust.hpp"

namespace qz::trust {

void initialize() {
  // The system's configuration lives where only its administrator writes, and carries the
  // machine's policy (protocol floor, security level) that every program there follows.
  static const int done = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  (void)done;
}

void useSystemTrust(SSL_CTX* ctx) {
  initialize();
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace qz::trust
