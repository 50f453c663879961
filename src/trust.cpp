#include "trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform.hpp"

namespace qz::trust {

void useSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  // Where the system keeps its own store of trusted roots (Windows), those are trusted too.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : platform::systemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

bool expectHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and is never sent as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace qz::trust
