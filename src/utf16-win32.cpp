/*
 * Converts text by calling the Windows function twice, first to count the units and then to write
 * them, so both calls need the same code page, flags and input.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "utf16.hpp"

namespace qz::win32 {

std::wstring widen(std::string_view s) {
  // The API treats a length of zero as an error, so empty text returns early.
  if (s.empty()) return {};
  const int size = static_cast<int>(s.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
  // A failed count is 0 and gives an empty string.
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), size, w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int size = static_cast<int>(w.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), size, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), size, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace qz::win32
