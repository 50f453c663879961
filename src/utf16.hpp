#pragma once
// UTF-8, the program's text everywhere, to and from UTF-16, the Windows API's. Windows only:
// utf16-win32.cpp implements it.

#include <string>
#include <string_view>

namespace qz::win32 {

// s as UTF-16; a sequence that is not UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view s);
// w as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view w);

}  // namespace qz::win32
