#pragma once
// How qz decides whether to trust a TLS server: one place for every connection it makes
// over TLS (the REST client, downloads, the tunnel, local HTTPS delivery). trust-win32.cpp
// lets Windows decide; trust-posix.cpp verifies with OpenSSL against the system's bundle.

#include <openssl/types.h>

#include <string>
#include <vector>

namespace qz::trust {

// Prepares the TLS library, once, before any other use of it (before libcurl's global set-up
// and before any context is made). On Windows no configuration file is ever read; elsewhere
// the system's own (root-owned) configuration applies, as for every program there.
void initialize();

// Sets ctx up to verify every server it connects to: on Windows by the system's certificate
// chain engine and SSL policy (a CA in SSL_CERT_FILE or SSL_CERT_DIR, when set, is trusted as
// well); elsewhere by OpenSSL against the system's bundle and directory, or SSL_CERT_FILE and
// SSL_CERT_DIR in their place when set.
void useSystemTrust(SSL_CTX* ctx);

// For one connection of such a context: sends host as the server's name (unless it is an
// IP address) and requires the server's certificate to be valid for it. False when the
// name cannot be set. A connection without it (libcurl's) checks the name itself.
bool expectHost(SSL* ssl, const std::string& host);

// How the server of a connection whose handshake succeeded was vouched for.
struct Vouching {
  // Each certificate's name, from the server's own to the root, as the verifier built the chain.
  std::vector<std::string> chain;
  std::string verifier;  // who decided: Windows, the system bundle, the file of SSL_CERT_FILE
  // The root is one of the public roots the system ships (not one an organisation added, as
  // a TLS-inspecting proxy needs).
  bool publicRoot = true;
};
Vouching vouching(SSL* ssl);

// A certificate's name for people: its common name, or else its whole subject.
std::string certificateName(X509* cert);

}  // namespace qz::trust
