// A helper of the end-to-end tests, run under wine: puts a certificate into one of the
// machine's certificate stores, as an administrator (or group policy) would, so that a test
// can show what qz.exe trusts through the system's stores.
// Usage: certstore.exe ROOT|CA|Disallowed FILE   (FILE: one PEM certificate)
#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: certstore ROOT|CA|Disallowed FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!in || !CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                   CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "certstore: no PEM certificate in %s\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, argv[1]);
  if (!store || !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    std::fprintf(stderr, "certstore: cannot add to %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  CertCloseStore(store, 0);
  return 0;
}
