/*
 * Runs packageManagerOf over a table of paths, with a set of strings in place of the file system,
 * so that Windows layouts can be checked anywhere. Rows are judged by the update command alone;
 * the manager's name is checked afterwards, once for each manager.
 */
#include "package_manager.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qz {
namespace {

TEST(PackageManagerOf, FolderLayouts) {
  // The folders that exist, for a Scoop root not named scoop.
  const std::set<std::string> dirs = {"D:\\tools\\apps\\scoop", "/opt/sc/apps/scoop"};
  // The match is exact, so the function must join its question with the separator used in the
  // path: backslashes for D:\tools, slashes for /opt/sc.
  auto isDirectory = [&](const std::string& path) { return dirs.contains(path); };
  struct Case {
    const char* path;
    const char* want;  // the command, or "" for none
  };
  // The rows without a command are near misses. E:\apps has the right depth, but E:\apps\scoop is
  // not in the set. A file straight under Packages has no package folder, and one in a folder
  // below Links is too deep. Under Packages extra depth is accepted, as bin\qz.exe shows.
  const Case cases[] = {
      {"C:\\Users\\ada\\scoop\\apps\\qz\\current\\qz.exe", "scoop update qz"},
      {"C:\\Users\\ada\\scoop\\apps\\qz\\1.4.2\\qz.exe", "scoop update qz"},
      {"c:/users/ada/SCOOP/Apps/duskferry-qz/current/qz.exe", "scoop update duskferry-qz"},
      {"C:\\ProgramData\\scoop\\apps\\qz\\current\\qz.exe", "scoop update qz --global"},
      {"D:\\tools\\apps\\qz\\current\\qz.exe", "scoop update qz"},
      {"/opt/sc/apps/qz/current/qz", "scoop update qz"},
      {"E:\\apps\\qz\\current\\qz.exe", ""},
      {"C:\\Users\\ada\\scoop\\shims\\qz.exe", ""},
      {"C:\\Users\\ada\\scoop\\apps\\qz.exe", ""},
      {"C:\\Users\\ada\\scoop\\qz.exe", ""},
      {"C:\\Users\\ada\\AppData\\Local\\Microsoft\\WinGet\\Packages\\"
       "Duskferry.Qz_Microsoft.Winget.Source_8wekyb3d8bbwe\\qz-windows-amd64.exe",
       "winget upgrade --id Duskferry.Qz --exact"},
      {"C:\\Program Files\\WinGet\\Packages\\Duskferry.Qz_Microsoft.Winget.Source_8wekyb3d8bbwe\\"
       "bin\\qz.exe",
       "winget upgrade --id Duskferry.Qz --exact"},
      {"C:\\Users\\ada\\AppData\\Local\\Microsoft\\WinGet\\Packages\\Other.Name\\qz.exe",
       "winget upgrade --id Other.Name --exact"},
      {"C:\\Users\\ada\\AppData\\Local\\Microsoft\\WinGet\\Links\\qz.exe",
       "winget upgrade --id Duskferry.Qz --exact"},
      {"C:\\Users\\ada\\AppData\\Local\\Microsoft\\WinGet\\Packages\\qz.exe", ""},
      {"C:\\Users\\ada\\AppData\\Local\\Microsoft\\WinGet\\Links\\sub\\qz.exe", ""},
      {"C:\\Users\\ada\\WinGet\\qz.exe", ""},
      {"C:\\Users\\ada\\AppData\\Local\\Programs\\qz\\qz.exe", ""},
      {"C:\\qz.exe", ""},
      {"/usr/local/bin/qz", ""},
      {"qz.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = packageManagerOf(c.path, isDirectory);
    EXPECT_EQ(got ? got->command : "", c.want) << c.path;
  }
  EXPECT_EQ(packageManagerOf("C:\\Users\\a\\scoop\\apps\\qz\\current\\qz.exe", isDirectory)->name,
            "Scoop");
  EXPECT_EQ(packageManagerOf("C:\\x\\WinGet\\Links\\qz.exe", isDirectory)->name, "winget");
}

}  // namespace
}  // namespace qz
