#pragma once
// The release check, the upgrade notice and the self-upgrade command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform.hpp"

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
};

// Moves the verified file tmp over the executable exe, keeping the previous build at
// exe + ".old" (an older one there is removed first) and putting it back when tmp cannot
// be moved in. tmp is gone afterwards whatever happened.
Status replaceExecutable(const std::string& tmp, const std::string& exe, const std::string& server,
                         const FileOps& ops = {});

}  // namespace qz
