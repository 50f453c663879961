// Programs on Windows: this one's path and host, and others started without a console.
#include <string>
#include <vector>

#include "programs.hpp"
#include "utf16.hpp"
#include "win32_error.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

namespace {

// Quotes one argument for CreateProcess the way the C runtime splits it again.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

}  // namespace

std::optional<std::string> hostName() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
  return win32::narrow(std::wstring(buf, size));
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::failWith("cannot find the running executable", GetLastError());
    if (n < buf.size()) return win32::narrow(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = quoteArg(win32::widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(win32::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A program named by its path is started from there and never looked up elsewhere.
  const bool hasPath = program.find_first_of("\\/") != std::string::npos;
  std::wstring app = hasPath ? win32::widen(program) : std::wstring();
  if (!CreateProcessW(hasPath ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return win32::failWith("start " + program, GetLastError());
  }
  // Not waited for: the handles go at once, the program runs on.
  const win32::Handle process(pi.hProcess), thread(pi.hThread);
  return {};
}

Status openURL(const std::string& url) {
  // rundll32 from the system directory by its full path: a rundll32.exe planted in the
  // current directory is never run.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return win32::failWith("find the system directory", GetLastError());
  return startDetached(win32::narrow(std::wstring(dir, n)) + "\\rundll32.exe",
                       {"url.dll,FileProtocolHandler", url});
}

std::string installerCommand(const std::string& server) {
  // cmd has no sh, and PowerShell's curl is another command: PowerShell's own form.
  return "irm " + server + "/install.ps1 | iex";
}

std::string releaseAssetName() {
  return "qz-windows-amd64.exe";
}

}  // namespace qz::platform
