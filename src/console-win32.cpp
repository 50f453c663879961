// The Windows console, and the terminals (mintty, Git Bash) that talk to programs through pipes.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// windows.h before the headers that need it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"
#include "utf16.hpp"
#include "win32_error.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

using win32::failWith;
using win32::widen;

namespace {

HANDLE stdHandle(StdStream stream) {
  return GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool consoleMode(HANDLE h, DWORD* mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode);
}

// The console modes changed for the whole run, put back at exit: the shell that started us
// shares the console and expects it as it left it.
struct SavedMode {
  HANDLE handle;
  DWORD mode;
};
SavedMode savedModes[2];
int savedCount = 0;

void restoreConsoleModes() {
  while (savedCount > 0) {
    --savedCount;
    SetConsoleMode(savedModes[savedCount].handle, savedModes[savedCount].mode);
  }
}

// Whether the handle is a console, with virtual-terminal processing turned on if it is.
// Returns false only for a console that refuses it.
bool enableVirtualTerminal(HANDLE h) {
  DWORD mode = 0;
  if (!consoleMode(h, &mode)) return true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  if (savedCount == 0) std::atexit(restoreConsoleModes);
  if (savedCount < 2) savedModes[savedCount++] = SavedMode{h, mode};
  return true;
}

// The name the file system gives the object behind a handle ("\msys-...-pty0-to-master"
// for a pipe), or nothing.
std::wstring handleFileName(HANDLE h) {
  alignas(FILE_NAME_INFO) char buf[sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof buf)) return {};
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

Status writeConsole(HANDLE h, std::string_view text) {
  std::wstring wide = widen(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Pieces of at most 8 Ki units, never splitting a surrogate pair.
    size_t n = std::min<size_t>(rest.size(), 8192);
    if (n < rest.size() && n > 1 && IS_HIGH_SURROGATE(rest[n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) {
      return failWith("write console", GetLastError());
    }
    rest.remove_prefix(written);
  }
  return {};
}

bool isTerminalHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return true;
    case FILE_TYPE_PIPE:
      return isMsysPtyPipeName(handleFileName(h));
    default:
      return false;
  }
}

// Whether the process that started this one is Explorer (the shell of the desktop).
bool startedByExplorer() {
  const win32::Handle snap = win32::ownHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> processes;
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  for (const auto& [id, name] : processes) {
    if (id == parent && parent != 0) return _wcsicmp(name.c_str(), L"explorer.exe") == 0;
  }
  return false;
}

}  // namespace

bool isMsysPtyPipeName(std::wstring_view name) {
  // "\msys-<hex>-pty<n>-to-master" or "-from-master", "cygwin-" alike, possibly with a
  // suffix ("-nat").
  auto take = [&name](std::wstring_view word) {
    if (!name.starts_with(word)) return false;
    name.remove_prefix(word.size());
    return true;
  };
  auto digits = [&name](bool hex) {
    size_t n = 0;
    while (n < name.size() && (iswdigit(name[n]) || (hex && iswxdigit(name[n])))) ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  if (!take(L"\\msys-") && !take(L"\\cygwin-")) return false;
  if (!digits(true) || !take(L"-pty") || !digits(false)) return false;
  if (!take(L"-to-master") && !take(L"-from-master")) return false;
  return name.empty() || name.front() == L'-';
}

bool stdoutIsTerminalDevice() {
  return isTerminalHandle(STD_OUTPUT_HANDLE);
}

bool stderrIsTerminalDevice() {
  return isTerminalHandle(STD_ERROR_HANDLE);
}

void setUpStdStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool enableTerminalColor() {
  // Standard error shows the coloured "error: " prefix too; only standard output decides.
  enableVirtualTerminal(stdHandle(StdStream::err));
  return enableVirtualTerminal(stdHandle(StdStream::out));
}

TerminalSequences::TerminalSequences() {
  HANDLE h = stdHandle(StdStream::out);
  DWORD mode = 0;
  // Not a console: a terminal's pipe takes the sequences as they are.
  if (!consoleMode(h, &mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;
  if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    available_ = false;
    return;
  }
  switched_ = true;
  mode_ = mode;
}

TerminalSequences::~TerminalSequences() {
  if (switched_) SetConsoleMode(stdHandle(StdStream::out), mode_);
}

bool startedInOwnConsoleWindow() {
  // A console of our own, read and written by us alone (a shell would share it, redirection
  // would replace it), made for us by Explorer: a program that starts us without a shell
  // and without redirecting us must not be kept waiting for a key.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  DWORD mode = 0;
  return consoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
         consoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && startedByExplorer();
}

void waitForKeyPress() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(in);
  INPUT_RECORD rec;
  DWORD n = 0;
  while (ReadConsoleInputW(in, &rec, 1, &n)) {
    if (n == 1 && rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown) return;
  }
}

Status writeStd(StdStream stream, std::string_view text) {
  // Straight to the handle, never through the C runtime's streams: a write that blocks holds
  // no stream lock, which the exit would wait for.
  HANDLE h = stdHandle(stream);
  DWORD mode = 0;
  if (consoleMode(h, &mode)) return writeConsole(h, text);
  while (!text.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!WriteFile(h, text.data(), n, &written, nullptr) || written == 0) {
      return failWith(stream == StdStream::out ? "write standard output" : "write standard error",
                      GetLastError());
    }
    text.remove_prefix(written);
  }
  return {};
}

void setStdinBinary() {
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace qz::platform
