#pragma once
// The release check, the upgrade notice and the self-upgrade command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files.hpp"

namespace qz {

// The moment by which a run of network steps must be done.
using Deadline = std::chrono::steady_clock::time_point;

// The most of a release file that is read, written and hashed: 200 MiB.
inline constexpr uint64_t releaseSizeLimit = 200ull * 1024 * 1024;

// The build the download area names as current (<server>/dl/VERSION), trimmed.
Result<std::string> latestVersion(Deadline deadline, const std::string& server);

// Prints the dim one-line notice on standard error when the download area names a newer
// build than this one. Takes at most about two seconds and never fails.
void upgradeNotice(const std::string& server);

// The path of the running executable with symbolic links resolved.
Result<std::string> installedBinary();

// The download's progress line: bytes so far, of how many (0: unknown) with the share done,
// and the rate once the download has run a moment, e.g. "  1.5 MiB / 4.0 MiB  37%  3.0 MiB/s".
std::string progressText(uint64_t done, uint64_t total, double seconds);

// What redraws a line in place: a carriage return and text, then what is left of an earlier
// line of width characters erased by the erase-line sequence, or where escape sequences do
// not work overwritten with spaces (and the cursor back at the start when text is empty).
std::string redrawLine(std::string_view text, size_t width, bool escapes);

// The digest listed for asset in a checksum list as received (only its first 64 KiB
// count; a line cut off there is not an entry); nothing when there is no entry.
std::optional<std::string> checksumEntry(std::string_view list, std::string_view asset);

// The digest listed for asset in <server>/dl/checksums.txt.
Result<std::string> expectedChecksum(Deadline deadline, const std::string& server,
                                     const std::string& asset);

// A failure of download, and whether a permission failure is among its causes.
struct DownloadError {
  Error error;
  bool permission = false;
};

// Downloads <server>/dl/<asset> into a new temporary file in dir, hashing it while writing,
// reading at most limit bytes. Returns the path of the file, mode 0755, once its digest
// equals expected; on any failure after the file was created the file is removed.
std::expected<std::string, DownloadError> download(Deadline deadline, const std::string& server,
                                                   const std::string& asset,
                                                   const std::string& expected,
                                                   const std::string& dir,
                                                   uint64_t limit = releaseSizeLimit);

// Where executables carry signatures (Windows): once the running build exe is signed, the
// downloaded file must be too, with a signature the system trusts, by the same publisher (the
// same subject name and public key in the signing certificate). An unsigned running build (a
// developer's) relies on the checksum alone.
Status checkPublisher(const std::string& downloaded, const std::string& exe,
                      const std::string& asset);

// The file operations of the replacement; tests substitute failing ones.
struct FileOps {
  std::function<platform::FileResult<void>(const std::string&, const std::string&)> move =
      platform::moveFile;
  std::function<platform::FileResult<void>(const std::string&)> remove = platform::removeFile;
  std::function<platform::FileResult<void>(const std::string&, const std::string&)> aside =
      platform::keepAside;
  // How long a move that fails for a moment (a file in use) is tried again.
  std::chrono::milliseconds patience = std::chrono::seconds(5);
};

// Moves the verified file tmp over the executable exe, keeping the previous build beside it
// under the first free name of the set-aside copies (exe + ".old", then ".old-2", ... while an
// older copy stays in use), and putting it back when tmp cannot be moved in. Set-aside copies
// of earlier upgrades are removed first where they can be. A move that fails because a file is
// in use for a moment is tried again for a while. Returns where the previous build went; tmp
// is gone afterwards whatever happened.
Result<std::string> replaceExecutable(const std::string& tmp, const std::string& exe,
                                      const std::string& server, const FileOps& ops = {});

// The name of the n-th set-aside copy of exe: exe + ".old" for 1, exe + ".old-<n>" after.
std::string asideName(const std::string& exe, int n);
// The number of a set-aside copy of the executable named exeName from its file name, or 0
// when the name is not one.
int asideNumber(std::string_view exeName, std::string_view name);

// Removes the set-aside copies of the running executable but the newest, where they are no
// longer in use. Only where running programs hold their file (Windows), and cheap when there
// is nothing to do: one look into the executable's folder.
void removeSurplusAsideCopies();

// Removes the partial downloads (".duskferry-upgrade-*") in dir last written before
// olderThan: what an upgrade killed in its download left.
void removeStalePartialDownloads(const std::string& dir,
                                 std::chrono::system_clock::time_point olderThan);

}  // namespace qz
