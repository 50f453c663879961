/*
 * Checks the upgrade's building blocks one by one: reading a checksum list, formatting progress,
 * naming set-aside copies, hashing, and handling files on disk. The text helpers are driven by
 * literals or case tables, while the file tests run in a fresh temporary folder that the fixtures
 * create and delete. The replacement tests put a pretend executable and a pretend download in that
 * folder, run replaceExecutable with real renames or with single operations made to fail, then
 * read back what each path holds. A second call needs the download written again, since the first
 * one uses it up even when it fails.
 */
#include "upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files.hpp"
#include "programs.hpp"
#include "sha256.hpp"
#include "test_platform.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;

// Two different digests of the full 64 characters, so that a result shows which entry of a list
// was taken.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// The digest field is judged by its length alone: 64 letters z are taken as they stand, while a
// field of 63 is passed over and the search goes on. A line must have exactly two fields, and a
// star before the name counts as part of the name, so that line does not match.
TEST(ChecksumEntry, ReadingRules) {
  const std::string asset = "qz-linux-amd64";
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain entry", digestA + "  qz-linux-amd64\n", digestA},
      {"no final line feed", digestA + "  qz-linux-amd64", digestA},
      {"carriage return dropped", digestA + "  qz-linux-amd64\r\n", digestA},
      {"tabs and outer blanks", "  " + digestA + "\tqz-linux-amd64  \n", digestA},
      {"first entry wins", digestA + "  qz-linux-amd64\n" + digestB + "  qz-linux-amd64\n",
       digestA},
      {"other files skipped", digestB + "  qz-windows-amd64.exe\n" + digestA + "  qz-linux-amd64\n",
       digestA},
      {"63-character field skipped, next used",
       std::string(63, 'c') + "  qz-linux-amd64\n" + digestA + "  qz-linux-amd64\n", digestA},
      {"binary-mode star marker", digestA + " *qz-linux-amd64\n", std::nullopt},
      {"name is matched exactly", digestA + "  qz-linux-amd64.sig\n", std::nullopt},
      {"three fields", digestA + "  qz-linux-amd64 extra\n", std::nullopt},
      {"upper case kept as written", std::string(64, 'A') + "  qz-linux-amd64\n",
       std::string(64, 'A')},
      {"not hex, still taken", std::string(64, 'z') + "  qz-linux-amd64\n", std::string(64, 'z')},
      {"comments and blank lines", "# list\n\n" + digestA + "  qz-linux-amd64\n", digestA},
      {"empty list", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumEntry(c.list, asset), c.want) << c.name;
}

TEST(ChecksumEntry, OnlyTheFirst64KiBCount) {
  const std::string asset = "qz-linux-amd64";
  const std::string entry = digestA + "  " + asset;
  // Needs a size of at least 1, because the last line feed is counted in. For 65456 it writes 654
  // lines of 100 bytes, then 55 number signs and a line feed for the remaining 56. The lines are
  // comments, so none can be taken for an entry.
  auto padTo = [](size_t size) {
    std::string pad;  // comment lines, size bytes in all
    while (size - pad.size() > 100) pad += std::string(99, '#') + "\n";
    pad += std::string(size - pad.size() - 1, '#') + "\n";
    return pad;
  };
  // Ends exactly at the limit, line feed beyond it: complete.
  EXPECT_EQ(checksumEntry(padTo(65536 - entry.size()) + entry + "\nmore", asset), digestA);
  // Cut at the limit with more of the name following: not an entry.
  EXPECT_EQ(checksumEntry(padTo(65536 - entry.size()) + entry + ".sig\n", asset), std::nullopt);
  // Wholly beyond the limit.
  EXPECT_EQ(checksumEntry(padTo(65536) + entry + "\n", asset), std::nullopt);
  // Within it although the list goes on.
  EXPECT_EQ(checksumEntry(entry + "\n" + padTo(70000), asset), digestA);
}

// The width is that of the earlier line, not of the new one. With 9 columns before and 7 now, two
// spaces cover the rest; with 3 before there is nothing to cover, and the difference must not wrap
// below zero. An empty text without escapes needs the second carriage return, or the cursor would
// stay after the spaces.
TEST(RedrawLine, ErasesWithTheSequenceOrWithSpaces) {
  EXPECT_EQ(redrawLine("  1 MiB", 9, true), "\r  1 MiB\x1b[K");
  EXPECT_EQ(redrawLine("", 9, true), "\r\x1b[K");
  EXPECT_EQ(redrawLine("  1 MiB", 9, false), "\r  1 MiB  ");
  EXPECT_EQ(redrawLine("  1 MiB", 3, false), "\r  1 MiB");
  EXPECT_EQ(redrawLine("", 4, false), "\r    \r");
}

// Only names that asideName itself would produce count. The first copy carries no number, so "-1"
// is refused, as are a leading zero, trailing letters and a number as large as 99999. This keeps
// unrelated files in the folder from being treated as old copies.
TEST(AsideNames, NumbersAndNames) {
  EXPECT_EQ(asideName("C:\\bin\\qz.exe", 1), "C:\\bin\\qz.exe.old");
  EXPECT_EQ(asideName("/bin/qz", 3), "/bin/qz.old-3");
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {"qz.exe.old", 1},     {"qz.exe.old-2", 2},  {"qz.exe.old-17", 17}, {"qz.exe.old-1", 0},
      {"qz.exe.old-02", 0},  {"qz.exe.old-", 0},   {"qz.exe.old-2x", 0},  {"qz.exe.older", 0},
      {"qz.exe.old.old", 0}, {"other.exe.old", 0}, {"qz.exe", 0},         {"qz.exe.old-99999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(asideNumber("qz.exe", c.name), c.want) << c.name;
}

// The share appears only when the total is known, and the rate only after more than a tenth of a
// second: 3 MiB in 2 seconds gives 1.5 MiB/s. When more arrives than was announced, 5 of 4 MiB,
// the share stops at 100% instead of showing 125%.
TEST(ProgressText, BytesShareAndRate) {
  EXPECT_EQ(progressText(0, 0, 0), "  0 B");
  EXPECT_EQ(progressText(1536, 0, 0.1), "  1.5 KiB");
  EXPECT_EQ(progressText(3 << 20, 4 << 20, 0.1), "  3.0 MiB / 4.0 MiB  75%");
  EXPECT_EQ(progressText(3 << 20, 4 << 20, 2), "  3.0 MiB / 4.0 MiB  75%  1.5 MiB/s");
  EXPECT_EQ(progressText(5 << 20, 4 << 20, 1), "  5.0 MiB / 4.0 MiB  100%  5.0 MiB/s");
}

TEST(Sha256, KnownDigestsAndPieces) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces, one of them empty, must give the same digest as hashing it at
  // once, since a download is hashed while it arrives.
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
}

TEST(ReleaseAsset, NamesThisSystemAndProcessor) {
  std::string name = platform::releaseAssetName();
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(name, "qz-windows-amd64.exe");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(name, "qz-linux-amd64");
#else
  EXPECT_TRUE(name.starts_with("qz-")) << name;
#endif
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("qz-upgrade-test-" + std::to_string(testing::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A test may have taken away the write permission of the folder, and its entries could not be
    // deleted without it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// Both files are created before either is closed, and the names must still differ. The file starts
// readable and writable by its owner alone.
TEST_F(TempDirTest, NewFileIsCreatedNewPrivateAndUnique) {
  auto a = platform::NewFile::createUnique(dir_.string(), ".duskferry-upgrade-");
  auto b = platform::NewFile::createUnique(dir_.string(), ".duskferry-upgrade-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(
      std::filesystem::path(a->path()).filename().string().starts_with(".duskferry-upgrade-"));
  ASSERT_TRUE(a->write("hello"));
  ASSERT_TRUE(a->close());
  if (testing::posixFileModes) {
    EXPECT_EQ(std::filesystem::status(a->path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(std::filesystem::file_size(a->path()), 5u);
}

// Windows refuses to replace a file that another handle holds open without sharing it, with a
// sharing violation or, for the file replaced, access denied: either may pass, so the upgrade
// waits it out. (Which of the two comes differs between systems: wine answers access denied.)
TEST_F(TempDirTest, ReplacingAFileHeldOpenIsWaitedOut) {
  if (testing::posixFileModes) GTEST_SKIP() << "POSIX renames over open files";
  auto held = platform::NewFile::createUnique(dir_.string(), "held-");
  ASSERT_TRUE(held);
  std::ofstream(dir_ / "a") << "x";
  auto moved = platform::moveFile((dir_ / "a").string(), held->path());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(platform::isTransientFileError(moved.error().code)) << moved.error().msg;
  // The handle has to stay open up to here, because holding it is what makes the move fail.
  ASSERT_TRUE(held->close());
}

TEST_F(TempDirTest, StalePartialDownloadsGo) {
  const auto now = std::chrono::system_clock::now();
  for (const char* name : {".duskferry-upgrade-1", ".duskferry-upgrade-2", "qz.old"}) {
    std::ofstream(dir_ / name) << "x";
  }
  std::filesystem::create_directory(dir_ / ".duskferry-upgrade-dir");
  // With the limit one hour back, this file has both the prefix and the age to be removed. The
  // second partial download was written just now and stays, and qz.old is old enough but lacks the
  // prefix.
  std::filesystem::last_write_time(dir_ / ".duskferry-upgrade-1",
                                   std::filesystem::file_time_type::clock::now() - 2h);
  std::filesystem::last_write_time(dir_ / "qz.old",
                                   std::filesystem::file_time_type::clock::now() - 2h);
  removeStalePartialDownloads(dir_.string(), now - 1h);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".duskferry-upgrade-1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".duskferry-upgrade-2"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".duskferry-upgrade-dir"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "qz.old"));
}

TEST_F(TempDirTest, PermissionFailuresAreRecognised) {
  if (!testing::posixFileModes) GTEST_SKIP() << "directory modes do not restrict writes here";
  if (testing::runningAsRoot()) GTEST_SKIP() << "root ignores directory modes";
  // The file has to exist before the folder loses its write permission. Creating and renaming
  // entries need that permission on the folder, whatever the mode of the file itself.
  std::ofstream(dir_ / "a") << "x";
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto f = platform::NewFile::createUnique(dir_.string(), ".duskferry-upgrade-");
  ASSERT_FALSE(f);
  EXPECT_TRUE(platform::isPermissionError(f.error().code)) << f.error().msg;
  auto moved = platform::moveFile((dir_ / "a").string(), (dir_ / "b").string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(platform::isPermissionError(moved.error().code)) << moved.error().msg;
  // A missing file must not pass for a permission failure, even in a folder that cannot be
  // written.
  auto missing = platform::removeFile((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(platform::isPermissionError(missing.error().code)) << missing.error().msg;
}

// The replacement's renames with real files; the failures that cannot be caused from an
// unprivileged test are injected into single operations.
class ReplaceTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class sets dir_, so it has to run before the paths are built from it.
    TempDirTest::SetUp();
    exe_ = (dir_ / "qz").string();
    tmp_ = (dir_ / ".duskferry-upgrade-1").string();
    write(exe_, "previous build");
    write(tmp_, "new build");
  }
  static void write(const std::string& path, const std::string& data) {
    // The stream is a temporary that closes at the end of the statement, so no handle is left open
    // to hinder a later rename.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::optional<std::string> read(const std::string& path) {
    // A missing file gives nothing rather than an empty string, so a test can tell a removed file
    // from an empty one.
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A move that fails with code when it is from -> to, and moves for real otherwise.
  // Setting aside counts as a move here.
  static FileOps failingMove(std::string from, std::string to, std::errc code) {
    FileOps ops;
    // Wraps a real operation. The captures are copies because the returned FileOps outlives the
    // parameters of this function.
    auto failing = [=](auto real) {
      return [=](const std::string& f, const std::string& t) -> platform::FileResult<void> {
        // Both paths must match, so a refused move from the download to the executable still lets
        // the move back from the set-aside copy go through.
        if (f == from && t == to) {
          return std::unexpected(platform::FileError{"rename " + f + " " + t + ": refused",
                                                     std::make_error_code(code)});
        }
        return real(f, t);
      };
    };
    ops.move = failing(platform::moveFile);
    ops.aside = failing(platform::keepAside);
    return ops;
  }
  std::string exe_, tmp_;
};

TEST_F(ReplaceTest, SuccessKeepsThePreviousBuildAndReplacesAStaleOne) {
  // The stale copies leave a gap in the numbers. Both are removed first, which frees the plain
  // ".old" name for the previous build.
  write(exe_ + ".old", "stale");
  write(exe_ + ".old-4", "staler");
  auto old = replaceExecutable(tmp_, exe_, "http://s");
  ASSERT_TRUE(old) << old.error().msg;
  EXPECT_EQ(*old, exe_ + ".old");
  EXPECT_EQ(read(exe_), "new build");
  EXPECT_EQ(read(exe_ + ".old"), "previous build");
  EXPECT_EQ(read(exe_ + ".old-4"), std::nullopt);
  EXPECT_EQ(read(tmp_), std::nullopt);
}

// Copies that cannot be removed (a program started from them still runs) stay; the previous
// build takes the name after the last of them.
TEST_F(ReplaceTest, OldCopiesInUseStayAndThePreviousBuildTakesTheNextName) {
  write(exe_ + ".old", "oldest, in use");
  write(exe_ + ".old-2", "older");
  write(exe_ + ".old-3", "old, in use");
  FileOps ops;
  // Copies 1 and 3 refuse to go while copy 2 is removed. The previous build still takes 4 and not
  // the freed 2, so a higher number keeps meaning a newer copy.
  ops.remove = [&](const std::string& path) -> platform::FileResult<void> {
    if (path == exe_ + ".old" || path == exe_ + ".old-3") {
      return std::unexpected(platform::FileError{
          "remove " + path + ": busy", std::make_error_code(std::errc::device_or_resource_busy)});
    }
    return platform::removeFile(path);
  };
  auto old = replaceExecutable(tmp_, exe_, "http://s", ops);
  ASSERT_TRUE(old) << old.error().msg;
  EXPECT_EQ(*old, exe_ + ".old-4");
  EXPECT_EQ(read(exe_), "new build");
  EXPECT_EQ(read(exe_ + ".old"), "oldest, in use");
  EXPECT_EQ(read(exe_ + ".old-2"), std::nullopt);
  EXPECT_EQ(read(exe_ + ".old-3"), "old, in use");
  EXPECT_EQ(read(exe_ + ".old-4"), "previous build");
}

// Stale copies are cleared before the executable is touched, so ".old" is gone even though the
// upgrade fails. A permission failure at this step turns into the advice to run the installer;
// another error is passed on in its own words.
TEST_F(ReplaceTest, ExecutableCannotBeMovedAside) {
  write(exe_ + ".old", "stale");
  auto st = replaceExecutable(tmp_, exe_, "http://s",
                              failingMove(exe_, exe_ + ".old", std::errc::permission_denied));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "cannot replace " + exe_ + ". Re-run the installer instead:\n  " +
                                platform::installerCommand("http://s"));
  EXPECT_EQ(read(exe_), "previous build");
  EXPECT_EQ(read(exe_ + ".old"), std::nullopt);
  EXPECT_EQ(read(tmp_), std::nullopt);

  // The failed call above has already removed the download.
  write(tmp_, "new build");
  st = replaceExecutable(tmp_, exe_, "http://s",
                         failingMove(exe_, exe_ + ".old", std::errc::io_error));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "rename " + exe_ + " " + exe_ + ".old: refused");
  EXPECT_EQ(read(exe_), "previous build");
  EXPECT_EQ(read(tmp_), std::nullopt);
}

// This text ends the message for an executable that cannot be replaced, so it has to suit the
// shell of the platform.
TEST(InstallerCommand, ThePlatformsShell) {
#ifdef _WIN32
  EXPECT_EQ(platform::installerCommand("https://s"), "irm https://s/install.ps1 | iex");
#else
  EXPECT_EQ(platform::installerCommand("https://s"), "curl -fsSL https://s/install.sh | sh");
#endif
}

// A file in use for a moment (a virus scanner looking at the new build) is waited for; one
// still in use when patience runs out is reported as in use.
TEST_F(ReplaceTest, AFileInUseIsWaitedForThenReportedAsInUse) {
  struct Case {
    bool aside;       // the executable is in use, else the new build
    // With 3, attempts one to three fail and the fourth succeeds. 1000 is meant to outlast the
    // patience, so the tries must not come so fast that 1000 of them fit into 300 ms.
    int busyTimes;    // how often the move fails before it succeeds
    std::string err;  // empty: success
  };
  const std::string asideBusy =
      "cannot replace " + exe_ +
      ": it is in use by another program; run qz upgrade again once it is closed";
  const std::string inBusy = "cannot replace " + exe_ +
                             ": the downloaded build is in use by another program (a virus "
                             "scanner may be checking it); run qz upgrade again in a moment";
  const Case cases[] = {
      {true, 3, ""},
      {false, 3, ""},
      {true, 1000, asideBusy},
      {false, 1000, inBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // An earlier case may have left the new build in place and a copy at ".old", so each case
    // starts from the same files.
    write(exe_, "previous build");
    write(tmp_, "new build");
    std::filesystem::remove(exe_ + ".old");
    int calls = 0;
    auto busyThenReal = [&](auto real, std::string from) {
      // calls and c are used by reference, so these operations must not outlive the loop pass;
      // real and from are parameters that end sooner and are copied.
      return [&, real, from](const std::string& f,
                             const std::string& t) -> platform::FileResult<void> {
        // Only moves that start from the busy file are counted. Putting the previous build back
        // starts from ".old" and so succeeds at once.
        if (f == from && ++calls <= c.busyTimes) {
          return std::unexpected(platform::FileError{
              "rename: busy", std::make_error_code(std::errc::device_or_resource_busy)});
        }
        return real(f, t);
      };
    };
    FileOps ops;
    // Shortened from the default of 5 seconds, which the two cases that never succeed would
    // otherwise wait out in full.
    ops.patience = 300ms;
    if (c.aside) {
      ops.aside = busyThenReal(platform::keepAside, exe_);
    } else {
      ops.move = busyThenReal(platform::moveFile, tmp_);
    }
    auto start = std::chrono::steady_clock::now();
    auto old = replaceExecutable(tmp_, exe_, "http://s", ops);
    if (c.err.empty()) {
      ASSERT_TRUE(old) << old.error().msg;
      EXPECT_EQ(calls, 4);
      EXPECT_EQ(read(exe_), "new build");
      EXPECT_EQ(read(exe_ + ".old"), "previous build");
    } else {
      ASSERT_FALSE(old);
      EXPECT_EQ(old.error().msg, c.err);
      // Giving up before the patience has run out would be an error too, as would giving up after
      // a few tries.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
      EXPECT_GT(calls, 3);
      EXPECT_EQ(read(exe_), "previous build");
    }
    EXPECT_EQ(read(tmp_), std::nullopt);
  }
}

// Only the move of the download is refused, so the previous build returns and no ".old" remains.
// Unlike a refusal when setting aside, a permission failure here is reported in its own words,
// without the installer advice.
TEST_F(ReplaceTest, NewBuildCannotBeMovedInAndThePreviousReturns) {
  auto st = replaceExecutable(tmp_, exe_, "http://s",
                              failingMove(tmp_, exe_, std::errc::permission_denied));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "rename " + tmp_ + " " + exe_ + ": refused");
  EXPECT_EQ(read(exe_), "previous build");
  EXPECT_EQ(read(exe_ + ".old"), std::nullopt);
  EXPECT_EQ(read(tmp_), std::nullopt);
}

TEST_F(ReplaceTest, NeitherMoveInNorBackLeavesThePreviousBuildAtOld) {
  FileOps ops;
  ops.move = [&](const std::string& f, const std::string& t) -> platform::FileResult<void> {
    // Matching on the target alone refuses both the move in and the move back. The error returned
    // is that of the move in, the first cause, and the only sure copy of the previous build is
    // then the one at ".old".
    if (t == exe_) {
      return std::unexpected(platform::FileError{"rename " + f + " " + t + ": refused",
                                                 std::make_error_code(std::errc::io_error)});
    }
    return platform::moveFile(f, t);
  };
  auto st = replaceExecutable(tmp_, exe_, "http://s", ops);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "rename " + tmp_ + " " + exe_ + ": refused");
  // Where the previous build was only given a second name, it never left its place.
  EXPECT_EQ(read(exe_),
            testing::posixFileModes ? std::optional<std::string>("previous build") : std::nullopt);
  EXPECT_EQ(read(exe_ + ".old"), "previous build");
  EXPECT_EQ(read(tmp_), std::nullopt);
}

}  // namespace
}  // namespace qz
