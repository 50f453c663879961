// Elsewhere than Windows, OpenSSL verifies servers itself, against the system's bundle and
// directory (or SSL_CERT_FILE and SSL_CERT_DIR, which it reads in their place).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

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

namespace {

// Whether cert is in the bundle and directory the system ships, whatever SSL_CERT_FILE and
// SSL_CERT_DIR name instead.
bool inSystemBundle(X509* cert) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return false;
  ERR_set_mark();
  X509_STORE_load_file(store, X509_get_default_cert_file());
  X509_STORE_load_path(store, X509_get_default_cert_dir());
  bool found = false;
  if (X509_STORE_CTX* ctx = X509_STORE_CTX_new()) {
    if (X509_STORE_CTX_init(ctx, store, nullptr, nullptr) == 1) {
      if (X509_OBJECT* o =
              X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(cert))) {
        found = X509_cmp(X509_OBJECT_get0_X509(o), cert) == 0;
        X509_OBJECT_free(o);
      }
    }
    X509_STORE_CTX_free(ctx);
  }
  ERR_pop_to_mark();
  X509_STORE_free(store);
  return found;
}

}  // namespace

Vouching vouching(SSL* ssl) {
  Vouching v;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  for (int i = 0; i < sk_X509_num(chain); ++i)
    v.chain.push_back(certificateName(sk_X509_value(chain, i)));
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file) {
    v.verifier = std::string("OpenSSL, with the authorities of SSL_CERT_FILE (") + file + ")";
  } else if (dir && *dir) {
    v.verifier = std::string("OpenSSL, with the authorities of SSL_CERT_DIR (") + dir + ")";
  } else {
    v.verifier =
        std::string("OpenSSL, with the system bundle (") + X509_get_default_cert_file() + ")";
  }
  int n = sk_X509_num(chain);
  v.publicRoot = n > 0 && inSystemBundle(sk_X509_value(chain, n - 1));
  return v;
}

}  // namespace qz::trust
