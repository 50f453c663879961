#pragma once
// Copies of qz that a Windows package manager installed, told by the folders they live in:
// such a copy is updated through its manager, never replaced behind its back.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

// The package identifier of qz in winget's repository (what the release's manifests name).
inline constexpr const char* wingetPackageId = "Duskferry.Qz";

// A package manager and the exact command that updates qz through it.
struct PackageManager {
  std::string name;     // "Scoop", "winget"
  std::string command;  // "scoop update qz"
};

// The package manager whose folder layout holds the executable at path, if any:
// - Scoop: <root>\apps\<app>\<version or current>\<exe>, where the root is named scoop or
//   holds Scoop itself (apps\scoop); "--global" for a root under ProgramData;
// - winget's portable packages: ...\WinGet\Packages\<id>_<source>\...\<exe>, and the links
//   folder ...\WinGet\Links\<exe>.
// Either separator is taken and names are compared without regard to case; isDirectory is
// asked only about a Scoop root not named so.
std::optional<PackageManager> packageManagerOf(
    std::string_view path, const std::function<bool(const std::string&)>& isDirectory);

// The package manager that installed the running executable, if any.
std::optional<PackageManager> runningPackageManager();

}  // namespace qz
