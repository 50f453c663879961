// Windows decides whom qz trusts, as it does for every Windows-native program: the system's
// chain engine builds the chain from what the server sent (fetching missing intermediates,
// filling its root store on demand) and its SSL policy checks it (roots an administrator
// disabled, restricted or distrusted, revocation). OpenSSL reads no file of its own here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// windows.h and wincrypt.h come first: OpenSSL's headers undo the names they clash on.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "trust.hpp"
#include "utf16.hpp"
#include "win32_handles.hpp"

namespace qz::trust {

namespace {

// The longest all the revocation look-ups of one chain may wait for the network together.
// Past it, or offline, an unknown revocation status does not refuse the server.
constexpr DWORD revocationWaitMs = 5000;

using win32::CertPtr;
using win32::ChainPtr;
using win32::StorePtr;

// Adds cert to store; the added copy in *added when asked for.
bool addCert(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return false;
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                             CERT_STORE_ADD_ALWAYS, added);
  OPENSSL_free(der);
  return ok != FALSE;
}

// The name the connection expects (expectHost): a host name or an address; empty when the
// connection's user checks the name itself.
struct ExpectedName {
  std::string name;
  bool address = false;
};

ExpectedName expectedName(X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    ExpectedName out{ip, true};
    OPENSSL_free(ip);
    return out;
  }
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  return {host ? host : "", false};
}

// The verdicts below are told in OpenSSL's own words (X509_V_ERR_*), so a refused server
// reads the same on every system.

// A chain that ends at a root the system does not trust: the server's own self-signed
// certificate, a self-signed one the server sent along, or one it did not send.
int untrustedRoot(const CERT_SIMPLE_CHAIN& chain, HCERTSTORE sent) {
  if (chain.cElement <= 1) return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
  PCCERT_CONTEXT top = chain.rgpElement[chain.cElement - 1]->pCertContext;
  CertPtr found(
      CertFindCertificateInStore(sent, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr));
  return found ? X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
               : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
}

// A certificate of the chain outside its validity period: not yet, or no longer, valid.
int outOfTime(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_CHAIN_ELEMENT* e = chain.rgpElement[i];
    if ((e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) &&
        CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0) {
      return X509_V_ERR_CERT_NOT_YET_VALID;
    }
  }
  return X509_V_ERR_CERT_HAS_EXPIRED;
}

int opensslError(HRESULT status, const CERT_SIMPLE_CHAIN& chain, HCERTSTORE sent, bool byAddress) {
  switch (status) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
      return untrustedRoot(chain, sent);
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return outOfTime(chain);
    case CERT_E_CN_NO_MATCH:
      return byAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case TRUST_E_BASIC_CONSTRAINTS:
      return X509_V_ERR_INVALID_CA;
    case TRUST_E_EXPLICIT_DISTRUST:
      return X509_V_ERR_CERT_REJECTED;
    case CERT_E_INVALID_NAME:
      return X509_V_ERR_PERMITTED_VIOLATION;
    case CERT_E_INVALID_POLICY:
      return X509_V_ERR_INVALID_POLICY_EXTENSION;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// What the chain's own status says against it, for an engine whose SSL policy passes more
// than it should (wine's passes a chain that reaches no root): X509_V_OK when nothing.
int chainFault(const CERT_SIMPLE_CHAIN& chain, HCERTSTORE sent) {
  const DWORD errors = chain.TrustStatus.dwErrorStatus &
                       ~DWORD{CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                              CERT_TRUST_IS_OFFLINE_REVOCATION};
  const bool rooted =
      chain.cElement > 0 &&
      (chain.rgpElement[chain.cElement - 1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
  if (errors & CERT_TRUST_IS_REVOKED) return X509_V_ERR_CERT_REVOKED;
  if (errors & CERT_TRUST_IS_EXPLICIT_DISTRUST) return X509_V_ERR_CERT_REJECTED;
  if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) || !rooted) {
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  }
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return untrustedRoot(chain, sent);
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return outOfTime(chain);
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return X509_V_ERR_INVALID_PURPOSE;
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return X509_V_ERR_INVALID_CA;
  return errors == 0 ? X509_V_OK : X509_V_ERR_CERT_UNTRUSTED;
}

// The system's chain for the server's certificate, from its stores and what the server sent.
ChainPtr buildChain(PCCERT_CONTEXT leaf, HCERTSTORE sent, DWORD flags) {
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  para.dwUrlRetrievalTimeout = revocationWaitMs;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, flags, nullptr, &chain)) {
    return nullptr;
  }
  return ChainPtr(chain);
}

// The SSL policy's verdict on chain for a server named name (any name when empty).
bool checkPolicy(PCCERT_CHAIN_CONTEXT chain, std::wstring& name, CERT_CHAIN_POLICY_STATUS& status) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  status = CERT_CHAIN_POLICY_STATUS{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) != FALSE;
}

// The system's verdict on the chain the server sent, for the name the connection expects.
int systemVerdict(X509_STORE_CTX* ctx) {
  StorePtr sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return X509_V_ERR_OUT_OF_MEM;
  PCCERT_CONTEXT leafContext = nullptr;
  if (!addCert(sent.get(), X509_STORE_CTX_get0_cert(ctx), &leafContext)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  CertPtr leaf(leafContext);
  // The rest of what the server sent offers intermediates; the system decides which it uses.
  STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; i < sk_X509_num(others); ++i)
    addCert(sent.get(), sk_X509_value(others, i), nullptr);

  const ExpectedName expected = expectedName(ctx);
  // An address is matched here against the certificate's IP entries, as elsewhere, and the
  // system judges the chain alone (wine's policy matches names only).
  if (expected.address &&
      X509_check_ip_asc(X509_STORE_CTX_get0_cert(ctx), expected.name.c_str(), 0) != 1) {
    return X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  std::wstring wideName = expected.address ? std::wstring() : win32::widen(expected.name);
  // With revocation looked up first; a status the system could not learn (offline, nowhere
  // to ask) is no refusal, so the chain is then judged again without it, on everything else.
  ChainPtr chain;
  CERT_CHAIN_POLICY_STATUS status{};
  for (DWORD flags : {DWORD{CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                            CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT},
                      DWORD{0}}) {
    chain = buildChain(leaf.get(), sent.get(), flags);
    if (!chain || chain->cChain == 0) return X509_V_ERR_UNSPECIFIED;
    if (!checkPolicy(chain.get(), wideName, status)) return X509_V_ERR_UNSPECIFIED;
    const auto result = static_cast<HRESULT>(status.dwError);
    // CERT_E_REVOCATION_FAILURE: the check could not be made (wine's answer for a
    // certificate with nowhere to ask), which is no more a refusal than being offline.
    if (result != CRYPT_E_REVOCATION_OFFLINE && result != CRYPT_E_NO_REVOCATION_CHECK &&
        result != CERT_E_REVOCATION_FAILURE) {
      break;
    }
  }
  const auto result = static_cast<HRESULT>(status.dwError);
  // The chain's own status first: it names the fault more precisely than the policy's code.
  if (int fault = chainFault(*chain->rgpChain[chain->cChain - 1], sent.get()); fault != X509_V_OK) {
    return fault;
  }
  if (result == S_OK) return X509_V_OK;
  DWORD at = status.lChainIndex >= 0 && static_cast<DWORD>(status.lChainIndex) < chain->cChain
                 ? static_cast<DWORD>(status.lChainIndex)
                 : 0;
  return opensslError(result, *chain->rgpChain[at], sent.get(), expected.address);
}

// The whole verification of a server's certificate, in place of OpenSSL's. A CA the user
// named in SSL_CERT_FILE or SSL_CERT_DIR (loaded into the context's store) is trusted as
// well, through OpenSSL's own check, names included.
// OpenSSL's errors on the way are dropped: the verdict alone tells why, as it does when
// OpenSSL verifies by itself.
int verifyServer(X509_STORE_CTX* ctx, void* userTrust) {
  ERR_set_mark();
  int verdict = X509_V_OK;
  if (userTrust == nullptr || X509_verify_cert(ctx) != 1) verdict = systemVerdict(ctx);
  ERR_pop_to_mark();
  X509_STORE_CTX_set_error(ctx, verdict);
  return verdict == X509_V_OK ? 1 : 0;
}

}  // namespace

namespace {

// Whether root is in the machine's store of the public roots that Windows' root program
// ships (and fetches on demand): one an organisation deployed is only in the trusted roots.
bool inRootProgram(PCCERT_CONTEXT root) {
  StorePtr program(CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"AuthRoot"));
  if (!program) return false;
  CertPtr found(CertFindCertificateInStore(program.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                           root, nullptr));
  return found != nullptr;
}

}  // namespace

Vouching vouching(SSL* ssl) {
  Vouching v;
  v.verifier = "Windows";
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir))
    v.verifier += ", with the authorities of SSL_CERT_FILE/SSL_CERT_DIR";
  v.publicRoot = false;
  X509* peer = SSL_get0_peer_certificate(ssl);
  StorePtr sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  PCCERT_CONTEXT leafContext = nullptr;
  if (!peer || !sent || !addCert(sent.get(), peer, &leafContext)) return v;
  CertPtr leaf(leafContext);
  STACK_OF(X509)* others = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; i < sk_X509_num(others); ++i)
    addCert(sent.get(), sk_X509_value(others, i), nullptr);
  ChainPtr chain = buildChain(leaf.get(), sent.get(), 0);
  if (!chain || chain->cChain == 0) return v;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  for (DWORD i = 0; i < simple.cElement; ++i) {
    const CERT_CONTEXT* c = simple.rgpElement[i]->pCertContext;
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    v.chain.push_back(x ? certificateName(x) : std::string("?"));
    X509_free(x);
  }
  if (simple.cElement > 0) {
    v.publicRoot = inRootProgram(simple.rgpElement[simple.cElement - 1]->pCertContext);
  }
  return v;
}

void initialize() {
  static const int done = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  (void)done;
}

void useSystemTrust(SSL_CTX* ctx) {
  initialize();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ERR_set_mark();  // a file that cannot be read adds nothing, and no error either
  bool userTrust = false;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    userTrust = X509_STORE_load_file(store, file) == 1 || userTrust;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    userTrust = X509_STORE_load_path(store, dir) == 1 || userTrust;
  }
  ERR_pop_to_mark();
  SSL_CTX_set_cert_verify_callback(ctx, verifyServer, userTrust ? ctx : nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace qz::trust
