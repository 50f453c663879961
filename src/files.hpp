#pragma once
// Files and folders as the system has them: where the configuration lives, reading, writing
// new files, moving, setting aside and removing them, and telling the system's file errors
// apart. files-posix.cpp and files-win32.cpp implement it; files.cpp holds what both share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error.hpp"

namespace qz::platform {

// The per-user configuration directory: %AppData% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere.
Result<std::string> userConfigDir();
// The path separator of the platform ("\\" or "/").
char pathSeparator();

// Whether an error code from a file operation means "permission denied".
bool isPermissionError(const std::error_code& ec);
// Whether an error code from a file operation means that another program holds the file
// (Windows' sharing and lock violations; a busy file elsewhere).
bool isInUseError(const std::error_code& ec);
// Whether a failed file operation may well succeed when tried again a moment later: a file
// in use, and on Windows also "access denied", which a virus scanner or indexer looking at a
// fresh file, or a file about to be deleted, gives for a moment.
bool isTransientFileError(const std::error_code& ec);
// Whether the file of a running program can be neither removed nor replaced (Windows): a
// copy set aside by an upgrade then stays until the programs started from it have ended.
bool runningProgramsHoldTheirFile();

// A file or folder found in a directory.
struct DirEntry {
  std::string name;
  std::chrono::system_clock::time_point modified;
};
// The entries (files, folders) of dir whose names begin with prefix; nothing when dir
// cannot be read.
std::vector<DirEntry> entriesWithPrefix(const std::string& dir, const std::string& prefix);
// Whether path names a directory.
bool isDirectory(const std::string& path);

// Reads a whole file; nothing (no error) when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path);
// Creates dir and its missing parents with the given mode (ignored on Windows).
Status makeDirs(const std::string& dir, int mode);
// Sets the file's mode (ignored on Windows).
Status setMode(const std::string& path, int mode);

// A failed file operation: its message ("open /x: permission denied") and the system's
// error code, so that callers can tell a permission failure from others.
struct FileError {
  std::string msg;
  std::error_code code;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// The path with every symbolic link in it resolved, made absolute.
Result<std::string> resolveLinks(const std::string& path);

// A file created new for writing, never an existing one. Closed by close() or when the
// object goes (then without reporting errors); the file itself is never removed here.
class NewFile {
 public:
  // Creates dir + separator + prefix + a random part, readable and writable by the owner
  // only, trying other random parts while the name is taken.
  static FileResult<NewFile> createUnique(const std::string& dir, const std::string& prefix);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of data.
  FileResult<void> write(std::string_view data);
  // Flushes the file to disk and closes it.
  FileResult<void> close();
  const std::string& path() const { return path_; }

 private:
  NewFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

// Renames from over to (replacing to), keeping the system's error code.
FileResult<void> moveFile(const std::string& from, const std::string& to);
// Sets the file at from aside at to, keeping the system's error code. Where the system
// allows it (POSIX), to becomes a second name of the same file and from stays in place until
// something is moved over it, so there is never a moment without a file at from; a file
// system without hard links, and Windows (which can rename a running program but not
// replace it in place), move it.
FileResult<void> keepAside(const std::string& from, const std::string& to);
// Sets a file's permission mode (ignored on Windows), keeping the system's error code.
FileResult<void> chmodFile(const std::string& path, int mode);
// Removes a file.
FileResult<void> removeFile(const std::string& path);
// op, tried again with a growing pause while it fails for a moment (isTransientFileError),
// up to patience in all; the last result otherwise.
FileResult<void> patiently(const std::function<FileResult<void>()>& op,
                           std::chrono::milliseconds patience);
// Removes the files in dir whose names begin with prefix and that nothing has changed for
// longer than age: what a process killed while writing them left behind. Files it cannot
// remove (another process holding them open, on Windows) stay; nothing is reported.
void removeStaleFiles(const std::string& dir, const std::string& prefix, std::chrono::seconds age);

}  // namespace qz::platform
