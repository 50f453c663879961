// The Windows side of the platform seam.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// winsock2.h comes first (windows.h would bring in the older socket header), then windows.h
// before the headers that need it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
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

// Whether the handle is a console, with virtual-terminal processing turned on if it is.
// Returns false only for a console that refuses it.
bool enableVirtualTerminal(HANDLE h) {
  DWORD mode = 0;
  if (!consoleMode(h, &mode)) return true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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
  FILE* f = stream == StdStream::out ? stdout : stderr;
  HANDLE h = stdHandle(stream);
  DWORD mode = 0;
  if (consoleMode(h, &mode)) {
    std::fflush(f);
    return writeConsole(h, text);
  }
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    return fail(std::string("write ") +
                (stream == StdStream::out ? "standard output" : "standard error") + ": " +
                std::strerror(errno));
  }
  return {};
}

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> certs;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certs;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    certs.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return certs;
}

std::vector<int> stopSignals() {
  static const bool closeWatched = SetConsoleCtrlHandler(onConsoleClose, TRUE) != 0;
  (void)closeWatched;
  return {SIGINT, SIGTERM, SIGBREAK};
}

bool stdoutIsCharDevice() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) == FILE_TYPE_CHAR;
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

bool isPermissionError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         (ec.category() == std::system_category() &&
          (ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_SHARING_VIOLATION));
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

Status writeFileSynced(const std::string& path, const std::string& data, int /*mode*/) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith("open " + path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return failWith("write " + path, code);
    }
    done += n;
  }
  if (!FlushFileBuffers(h)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return failWith("sync " + path, code);
  }
  CloseHandle(h);
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failWith("rename " + from + " " + to, GetLastError());
  }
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
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

FileResult<void> chmodFile(const std::string& /*path*/, int /*mode*/) {
  return {};
}

FileResult<void> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    return std::unexpected(winFileError("remove", path, GetLastError()));
  }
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
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return SystemProxy{};
  // The script may list several proxies to try in turn: the first is taken.
  std::string list = proxy.str();
  list = list.substr(0, list.find_first_of("; \t"));
  return SystemProxy{list, bypass.str()};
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
  return SystemProxy{fixed.str(), bypass.str()};
}

}  // namespace qz::platform
