#pragma once
// Owners for what the Windows API hands out, each freed the one way it must be, so that no
// early return leaks one. Windows only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>

namespace qz::win32 {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
struct GlobalFreer {
  void operator()(void* p) const { GlobalFree(p); }
};
struct StoreCloser {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct MessageCloser {
  void operator()(HCRYPTMSG m) const { CryptMsgClose(m); }
};
struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};

// A kernel object: a file, a process, a thread, a snapshot.
using Handle = std::unique_ptr<void, HandleCloser>;
// A directory search of FindFirstFile.
using FindHandle = std::unique_ptr<void, FindCloser>;
// Memory the system allocated with LocalAlloc (FormatMessage, CommandLineToArgvW).
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;
// Memory the system allocated with GlobalAlloc (WinHTTP's strings).
template <class T>
using GlobalPtr = std::unique_ptr<T, GlobalFreer>;
using StorePtr = std::unique_ptr<void, StoreCloser>;
using MessagePtr = std::unique_ptr<void, MessageCloser>;
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, CertFreer>;

// The calls that open files, searches and snapshots report failure as INVALID_HANDLE_VALUE
// rather than null: their owners are then empty.
inline Handle ownHandle(HANDLE h) {
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}
inline FindHandle ownSearch(HANDLE h) {
  return FindHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace qz::win32
