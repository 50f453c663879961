/*
 * Binds an OpenSSL connection to the host it must reach and draws a readable name from a
 * certificate; neither function keeps state between calls.
 */
#include "trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qz::trust {

bool expectHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and is never sent as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;
  // Both calls are needed: the first tells the server which name is wanted, the second makes
  // verification compare the certificate with it.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string certificateName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    // A negative length means failure; otherwise the buffer is ours to free once copied.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      if (!name.empty()) return name;
    }
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  // Dropping the ESC_MSB flag leaves characters beyond ASCII readable instead of escaped.
  X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes still belong to bio, so they are copied before it is freed.
  std::string name(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return name;
}

}  // namespace qz::trust
