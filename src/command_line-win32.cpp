#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// windows.h before the headers that need it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "command_line.hpp"
#include "utf16.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  const win32::LocalPtr<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &n));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win32::narrow(wide.get()[i]));
  return args;
}

}  // namespace qz::platform
