#pragma once
// The system's own words for a Windows error code, for the project's errors. Windows only:
// win32_error-win32.cpp implements it.

#include <string>

#include "error.hpp"

namespace qz::win32 {

// The system's message for code ("Access is denied"), without the closing full stop, or
// "error <code>" when it has none.
std::string errorText(unsigned long code);
// The error "<what>: <the system's message for code>".
std::unexpected<Error> failWith(const std::string& what, unsigned long code);

}  // namespace qz::win32
