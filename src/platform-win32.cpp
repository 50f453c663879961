// The Windows side of the platform seam.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// winsock2.h comes first (windows.h would bring in the older socket header), then windows.h
// before the headers that need it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <winhttp.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <string>
#include <vector>

#include "platform.hpp"

namespace qz::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string lastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

std::unexpected<Error> failWith(const std::string& what, DWORD code) {
  return fail(what + ": " + lastErrorText(code));
}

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
  std::wstring wide = widen(std::string(text));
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

// Windows gives a console program a few seconds after the window closes (or the user logs
// off): hand the event to the program as SIGBREAK and keep this thread waiting, so the
// orderly close can run; the process ends when main returns.
BOOL WINAPI onConsoleClose(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  std::raise(SIGBREAK);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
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

std::vector<int> stopSignals() {
  static const bool closeWatched = SetConsoleCtrlHandler(onConsoleClose, TRUE) != 0;
  (void)closeWatched;
  return {SIGINT, SIGTERM, SIGBREAK};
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

void acceptInterrupt() {
  SetConsoleCtrlHandler(nullptr, FALSE);
}

namespace {
// Whether the process that started this one is Explorer (the shell of the desktop).
bool startedByExplorer() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> processes;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snap);
  for (const auto& [id, name] : processes) {
    if (id == parent && parent != 0) return _wcsicmp(name.c_str(), L"explorer.exe") == 0;
  }
  return false;
}
}  // namespace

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

namespace {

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

}  // namespace

bool stdoutIsTerminalDevice() {
  return isTerminalHandle(STD_OUTPUT_HANDLE);
}

bool stderrIsTerminalDevice() {
  return isTerminalHandle(STD_ERROR_HANDLE);
}

Result<std::string> userConfigDir() {
  const wchar_t* appData = _wgetenv(L"AppData");
  if (appData == nullptr || *appData == L'\0') return fail("%AppData% is not defined");
  return narrow(appData);
}

char pathSeparator() {
  return '\\';
}

std::optional<std::string> hostName() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
  return narrow(std::wstring(buf, size));
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return failWith("cannot find the running executable", GetLastError());
    if (n < buf.size()) return narrow(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = quoteArg(widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A program named by its path is started from there and never looked up elsewhere.
  const bool hasPath = program.find_first_of("\\/") != std::string::npos;
  std::wstring app = hasPath ? widen(program) : std::wstring();
  if (!CreateProcessW(hasPath ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return failWith("start " + program, GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Status openURL(const std::string& url) {
  // rundll32 from the system directory by its full path: a rundll32.exe planted in the
  // current directory is never run.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return failWith("find the system directory", GetLastError());
  return startDetached(narrow(std::wstring(dir, n)) + "\\rundll32.exe",
                       {"url.dll,FileProtocolHandler", url});
}

void setStdinBinary() {
  _setmode(_fileno(stdin), _O_BINARY);
}

int localUTCOffset(int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t asUTC = _mkgmtime64(&local);
  return asUTC == -1 ? 0 : static_cast<int>(asUTC - t);
}

void ignoreBrokenPipe() {}  // Windows raises no signal for a broken pipe

namespace {
bool isSystemError(const std::error_code& ec, std::initializer_list<DWORD> codes) {
  if (ec.category() != std::system_category()) return false;
  return std::find(codes.begin(), codes.end(), static_cast<DWORD>(ec.value())) != codes.end();
}
}  // namespace

bool isPermissionError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         isSystemError(ec, {ERROR_ACCESS_DENIED});
}

bool isInUseError(const std::error_code& ec) {
  // The C runtime's codes only as such: a system code is no errno value here.
  const bool generic = ec.category() == std::generic_category();
  return (generic && (ec.value() == EBUSY || ec.value() == ETXTBSY)) ||
         isSystemError(ec, {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_USER_MAPPED_FILE});
}

bool isTransientFileError(const std::error_code& ec) {
  return isInUseError(ec) || isSystemError(ec, {ERROR_ACCESS_DENIED});
}

bool runningProgramsHoldTheirFile() {
  return true;
}

std::vector<DirEntry> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<DirEntry> found;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(widen(dir + "\\" + prefix + "*").c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    // The pattern also matches short (8.3) names: the long name decides.
    std::string name = narrow(data.cFileName);
    if (!name.starts_with(prefix)) continue;
    // File times count 100-nanosecond steps from 1601.
    const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                          data.ftLastWriteTime.dwLowDateTime;
    const auto sinceEpoch = std::chrono::nanoseconds((ticks - 116444736000000000LL) * 100);
    found.push_back(
        DirEntry{std::move(name),
                 std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch))});
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return found;
}

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string installerCommand(const std::string& server) {
  // cmd has no sh, and PowerShell's curl is another command: PowerShell's own form.
  return "irm " + server + "/install.ps1 | iex";
}

Result<std::optional<std::string>> readFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return failWith("open " + path, code);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return failWith("read " + path, code);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(data));
}

Status makeDirs(const std::string& dir, int /*mode*/) {
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || ((dir[i] == '\\' || dir[i] == '/') && i > 0 && dir[i - 1] != ':')) {
      std::wstring part = widen(dir.substr(0, i));
      if (!CreateDirectoryW(part.c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) {
          return failWith("mkdir " + dir.substr(0, i), code);
        }
      }
    }
  }
  DWORD attrs = GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return failWith("mkdir " + dir, GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail("mkdir " + dir + ": not a directory");
  return {};
}

Status setMode(const std::string& /*path*/, int /*mode*/) {
  return {};
}

namespace {

FileError winFileError(const std::string& op, const std::string& path, DWORD code) {
  return FileError{op + " " + path + ": " + lastErrorText(code),
                   std::error_code(static_cast<int>(code), std::system_category())};
}

std::string randomPart() {
  static unsigned long long counter = GetTickCount64() ^ GetCurrentProcessId();
  counter = counter * 6364136223846793005ULL + 1442695040888963407ULL;
  return std::to_string(counter % 1000000000ULL);
}

}  // namespace

std::string releaseAssetName() {
  return "qz-windows-amd64.exe";
}

Result<std::string> resolveLinks(const std::string& path) {
  HANDLE h =
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith("open " + path, GetLastError());
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  DWORD code = GetLastError();
  CloseHandle(h);
  if (n == 0) return failWith("resolve " + path, code);
  std::wstring out(buf.data(), n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    out = L"\\\\" + out.substr(8);
  } else if (out.rfind(L"\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  return narrow(out);
}

FileResult<NewFile> NewFile::createUnique(const std::string& dir, const std::string& prefix) {
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir + "\\" + prefix + randomPart();
    // Others may read it as it arrives (a virus scanner), never change or remove it.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile(reinterpret_cast<intptr_t>(h), path);
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return std::unexpected(winFileError("open", path, code));
    }
  }
  return std::unexpected(winFileError("open", path, ERROR_FILE_EXISTS));
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileResult<void> NewFile::write(std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return std::unexpected(winFileError("write", path_, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

FileResult<void> NewFile::close() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!FlushFileBuffers(h)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return std::unexpected(winFileError("sync", path_, code));
  }
  if (!CloseHandle(h)) return std::unexpected(winFileError("close", path_, GetLastError()));
  return {};
}

FileResult<void> moveFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(winFileError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

FileResult<void> keepAside(const std::string& from, const std::string& to) {
  return moveFile(from, to);
}

void removeStaleFiles(const std::string& dir, const std::string& prefix, std::chrono::seconds age) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(widen(dir + "\\" + prefix + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& t) {  // 100-nanosecond units
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  const uint64_t before = ticks(now) - static_cast<uint64_t>(age.count()) * 10'000'000;
  do {
    std::string name = narrow(found.cFileName);
    // The pattern also matches short (8.3) names: the long one must begin with prefix.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (ticks(found.ftLastWriteTime) >= before) continue;
    DeleteFileW(widen(dir + "\\" + name).c_str());
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

FileResult<void> chmodFile(const std::string& /*path*/, int /*mode*/) {
  return {};
}

FileResult<void> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    return std::unexpected(winFileError("remove", path, GetLastError()));
  }
  return {};
}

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
      return "its signature is not trusted (" + lastErrorText(static_cast<DWORD>(status)) + ", " +
             code + ")";
    }
  }
}

}  // namespace

Result<std::optional<Publisher>> signedBy(const std::string& path) {
  const std::wstring wide = widen(path);
  DWORD encoding = 0, contentType = 0, formatType = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, &contentType, &formatType, &store, &msg, nullptr)) {
    DWORD code = GetLastError();
    if (code == static_cast<DWORD>(CRYPT_E_NO_MATCH) ||
        code == static_cast<DWORD>(TRUST_E_NOSIGNATURE)) {
      return std::optional<Publisher>();
    }
    return failWith("read the signature of " + path, code);
  }
  std::optional<Publisher> publisher;
  DWORD size = 0;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    std::vector<BYTE> buf(size);
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT cert =
          CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (cert != nullptr) {
        const CERT_INFO& info = *cert->pCertInfo;
        const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
        wchar_t name[512];
        DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        auto bytes = [](const BYTE* p, DWORD size) {
          return std::string(reinterpret_cast<const char*>(p), size);
        };
        publisher = Publisher{bytes(info.Subject.pbData, info.Subject.cbData),
                              std::string(key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "") +
                                  '\0' + bytes(key.PublicKey.pbData, key.PublicKey.cbData),
                              n > 1 ? narrow(std::wstring(name, n - 1)) : std::string()};
        CertFreeCertificateContext(cert);
      }
    }
  }
  DWORD code = GetLastError();
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  if (!publisher) return failWith("read the signer of " + path, code);
  return publisher;
}

Status checkSignature(const std::string& path) {
  const std::wstring wide = widen(path);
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

bool idleConnectionOpen(std::intptr_t socket) {
  auto s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  // Readable means data or an end of stream; an error also means the connection is done.
  return select(0, &readable, nullptr, nullptr, &now) == 0;
}

bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds) {
  // The system's own probe count applies (ten since Vista).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
                  0, &returned, nullptr, nullptr) == 0;
}

namespace {

// Frees the strings WinHTTP hands out.
struct GlobalString {
  LPWSTR p = nullptr;
  ~GlobalString() {
    if (p) GlobalFree(p);
  }
  std::string str() const { return p ? narrow(p) : std::string(); }
};

// What the configuration script (or, with detect, the one automatic detection finds) answers
// for url; nothing when there is no script or it cannot be run.
std::optional<SystemProxy> scriptedProxy(const std::wstring& url, const std::wstring& script,
                                         bool detect) {
  // One session for the run: WinHTTP keeps what detection found in it.
  static HINTERNET session = WinHttpOpen(L"qz", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  // The script's own download may need the user's login (an intranet server).
  options.fAutoLogonIfChallenged = TRUE;
  if (!script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    return std::nullopt;
  }
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) return std::nullopt;
  GlobalString proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  const std::string how = script.empty() ? "automatic detection"
                                         : "the automatic configuration script " + narrow(script);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return SystemProxy{{}, {}, how};
  // The script may list several proxies to try in turn: the first is taken.
  std::string list = proxy.str();
  list = list.substr(0, list.find_first_of("; \t"));
  return SystemProxy{list, bypass.str(), how};
}

}  // namespace

std::optional<SystemProxy> systemProxy(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  GlobalString script{config.lpszAutoConfigUrl}, fixed{config.lpszProxy},
      bypass{config.lpszProxyBypass};
  // As Windows has it: a script or detection first, the fixed proxy when neither answers.
  if (script.p || config.fAutoDetect) {
    std::wstring scriptURL = script.p ? std::wstring(script.p) : std::wstring();
    if (auto answered = scriptedProxy(widen(url), scriptURL, config.fAutoDetect != FALSE)) {
      return answered;
    }
  }
  if (!fixed.p) return std::nullopt;
  return SystemProxy{fixed.str(), bypass.str(), "the Windows settings"};
}

}  // namespace qz::platform
