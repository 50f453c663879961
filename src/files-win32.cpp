// Files and folders on Windows: wide-character paths, the system's error codes kept.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "utf16.hpp"
#include "win32_error.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

using win32::failWith;
using win32::narrow;
using win32::widen;

Result<std::string> userConfigDir() {
  const wchar_t* appData = _wgetenv(L"AppData");
  if (appData == nullptr || *appData == L'\0') return fail("%AppData% is not defined");
  return narrow(appData);
}

char pathSeparator() {
  return '\\';
}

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
  const win32::FindHandle search =
      win32::ownSearch(FindFirstFileExW(widen(dir + "\\" + prefix + "*").c_str(), FindExInfoBasic,
                                        &data, FindExSearchNameMatch, nullptr, 0));
  if (!search) return found;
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
  } while (FindNextFileW(search.get(), &data));
  return found;
}

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::optional<std::string>> readFile(const std::string& path) {
  const win32::Handle file = win32::ownHandle(
      CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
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
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return failWith("read " + path, GetLastError());
    }
    if (n == 0) break;
    data.append(buf, n);
  }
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
  return FileError{op + " " + path + ": " + win32::errorText(code),
                   std::error_code(static_cast<int>(code), std::system_category())};
}

std::string randomPart() {
  static unsigned long long counter = GetTickCount64() ^ GetCurrentProcessId();
  counter = counter * 6364136223846793005ULL + 1442695040888963407ULL;
  return std::to_string(counter % 1000000000ULL);
}

// NewFile keeps its handle as a number (its header knows no system types): taken back as an
// owner, which closes it unless released.
win32::Handle takeHandle(intptr_t& handle) {
  return win32::ownHandle(reinterpret_cast<HANDLE>(std::exchange(handle, -1)));
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  const win32::Handle file = win32::ownHandle(
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return failWith("open " + path, GetLastError());
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  if (n == 0) return failWith("resolve " + path, GetLastError());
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

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    takeHandle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  takeHandle(handle_);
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
  win32::Handle file = takeHandle(handle_);
  if (!FlushFileBuffers(file.get())) {
    return std::unexpected(winFileError("sync", path_, GetLastError()));
  }
  // Closed here rather than by the owner: a failed close is reported.
  if (!CloseHandle(file.release())) {
    return std::unexpected(winFileError("close", path_, GetLastError()));
  }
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
  const win32::FindHandle search =
      win32::ownSearch(FindFirstFileW(widen(dir + "\\" + prefix + "*").c_str(), &found));
  if (!search) return;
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
  } while (FindNextFileW(search.get(), &found));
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

}  // namespace qz::platform
