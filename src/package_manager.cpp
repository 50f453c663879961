/*
 * Splits an executable's path into names and matches them against the folder layouts of Scoop,
 * then winget, to build the update command. Only the isDirectory callback looks beyond the text,
 * so Windows paths can be examined on any system.
 */
#include "package_manager.hpp"

#include <vector>

#include "files.hpp"
#include "text.hpp"
#include "upgrade.hpp"

namespace qz {

std::optional<PackageManager> packageManagerOf(
    std::string_view path, const std::function<bool(const std::string&)>& isDirectory) {
  // The path's names, each with where it ends, so that a folder's own path can be cut out.
  std::vector<std::string_view> names;
  std::vector<size_t> ends;
  for (size_t start = 0; start <= path.size();) {
    size_t sep = path.find_first_of("/\\", start);
    if (sep == std::string_view::npos) sep = path.size();
    // Skips the empty names that leading, doubled or trailing separators would give.
    if (sep > start) {
      names.push_back(path.substr(start, sep - start));
      ends.push_back(sep);
    }
    start = sep + 1;
  }
  const size_t n = names.size();

  // Counted from the end: executable n-1, version n-2, app n-3, "apps" n-4, root n-5. For
  // C:\scoop\apps\qz\current\qz.exe, n is 6 and names[3] gives "qz".
  if (n >= 5 && equalFold(names[n - 4], "apps")) {
    const std::string root(path.substr(0, ends[n - 5]));
    const char sep = path[ends[n - 5]];
    if (equalFold(names[n - 5], "scoop") || isDirectory(root + sep + "apps" + sep + "scoop")) {
      std::string command = "scoop update " + std::string(names[n - 3]);
      if (n >= 6 && equalFold(names[n - 6], "ProgramData")) command += " --global";
      return PackageManager{"Scoop", command};
    }
  }
  for (size_t i = 0; i + 2 < n; ++i) {
    if (!equalFold(names[i], "WinGet")) continue;
    std::string id;
    // A folder name without "_" is taken whole, since find then gives npos.
    if (equalFold(names[i + 1], "Packages") && i + 3 < n) {
      // The package's folder is its identifier, "_" and the source's.
      id = std::string(names[i + 2].substr(0, names[i + 2].find('_')));
    } else if (equalFold(names[i + 1], "Links") && i + 3 == n) {
      // The links folder does not name the package, so it is taken to be qz's own.
      id = wingetPackageId;
    } else {
      continue;
    }
    return PackageManager{"winget", "winget upgrade --id " + id + " --exact"};
  }
  return std::nullopt;
}

std::optional<PackageManager> runningPackageManager() {
  auto exe = installedBinary();
  if (!exe) return std::nullopt;
  return packageManagerOf(*exe, platform::isDirectory);
}

}  // namespace qz
