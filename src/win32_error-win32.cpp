/*
 * Turns a Windows error code into UTF-8 text and into the project's error, using a message buffer
 * that the system allocates.
 */
#include "utf16.hpp"
#include "win32_error.hpp"
#include "win32_handles.hpp"

namespace qz::win32 {

std::string errorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Owned before the strings are built, so an exception there still frees it.
  const LocalPtr<wchar_t> owned(buf);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  // "Access is denied.\r\n" loses its last three characters.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

std::unexpected<Error> failWith(const std::string& what, unsigned long code) {
  return fail(what + ": " + errorText(code));
}

}  // namespace qz::win32
