// Authenticode: the signer's certificate read from the executable, and the system's verdict.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// windows.h before the headers that need it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

#include "code_signature.hpp"
#include "utf16.hpp"
#include "win32_error.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

using win32::failWith;

namespace {

// Why WinVerifyTrust refused a file, in words for the upgrade's error.
std::string trustErrorText(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "it is not signed";
    case TRUST_E_BAD_DIGEST:
      return "it was changed after it was signed";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return "its certificate does not lead to a root this system trusts";
    case CERT_E_EXPIRED:
      return "its certificate had expired when it was signed";
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return "its certificate was revoked";
    case TRUST_E_EXPLICIT_DISTRUST:
      return "its signer is marked as distrusted on this system";
    case CERT_E_WRONG_USAGE:
      return "its certificate is not for signing code";
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return "its signature is not trusted (" + win32::errorText(static_cast<DWORD>(status)) +
             ", " + code + ")";
    }
  }
}

// The publisher named by a signing certificate.
Publisher publisherOf(PCCERT_CONTEXT cert) {
  const CERT_INFO& info = *cert->pCertInfo;
  const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
  wchar_t name[512];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  auto bytes = [](const BYTE* p, DWORD size) {
    return std::string(reinterpret_cast<const char*>(p), size);
  };
  return Publisher{bytes(info.Subject.pbData, info.Subject.cbData),
                   std::string(key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "") + '\0' +
                       bytes(key.PublicKey.pbData, key.PublicKey.cbData),
                   n > 1 ? win32::narrow(std::wstring_view(name, n - 1)) : std::string()};
}

// The certificate of the signature's first signer, found among those the signature carries;
// nothing when it cannot be read (GetLastError says why).
std::optional<Publisher> firstSigner(HCRYPTMSG msg, HCERTSTORE store, DWORD encoding) {
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return std::nullopt;
  std::vector<BYTE> buf(size);
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) return std::nullopt;
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  const win32::CertPtr cert(
      CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!cert) return std::nullopt;
  return publisherOf(cert.get());
}

}  // namespace

Result<std::optional<Publisher>> signedBy(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  DWORD encoding = 0, contentType = 0, formatType = 0;
  HCERTSTORE storeHandle = nullptr;
  HCRYPTMSG msgHandle = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, &contentType, &formatType, &storeHandle, &msgHandle,
                        nullptr)) {
    DWORD code = GetLastError();
    if (code == static_cast<DWORD>(CRYPT_E_NO_MATCH) ||
        code == static_cast<DWORD>(TRUST_E_NOSIGNATURE)) {
      return std::optional<Publisher>();
    }
    return failWith("read the signature of " + path, code);
  }
  const win32::StorePtr store(storeHandle);
  const win32::MessagePtr msg(msgHandle);
  std::optional<Publisher> publisher = firstSigner(msg.get(), store.get(), encoding);
  // Read before the owners close the message and the store, which may set another code.
  if (!publisher) return failWith("read the signer of " + path, GetLastError());
  return publisher;
}

Status checkSignature(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // A stolen signing key is what revocation is for: the whole chain is checked.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // No window: the check never asks the user anything.
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) return fail(trustErrorText(status));
  return {};
}

}  // namespace qz::platform
