// The release check, the upgrade notice and `qz upgrade` against real loopback servers, with
// a copy of the real qz binary installed in a directory of its own.
#include "upgrade.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "color.hpp"
#include "json.hpp"
#include "programs.hpp"
#include "sha256.hpp"
#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;

const std::string asset = underWine() ? "qz-windows-amd64.exe" : platform::releaseAssetName();
const std::string thisBuild = buildVersion;
const std::string nextBuild = "f00dfee";

// Waits until pred holds, polling; false at the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A release file: bytes that differ from every real executable.
std::string makeRelease(size_t size) {
  std::string data;
  data.reserve(size);
  uint32_t x = 2463534242u;
  while (data.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    data += static_cast<char>(x & 0xff);
  }
  return data;
}

// The download area: VERSION, checksums.txt and the release file, served by devservice
// from a directory; or, where an answer must be other than a file, by a scripted server.
struct DownloadArea {
  std::string version = nextBuild;
  std::string release = makeRelease(300'000);
  std::string checksums = sha256Hex(release) + "  " + asset + "\n";
  std::set<std::string> absent;          // files left out (404)
  std::map<std::string, Reply> replies;  // by request target, instead of the files

  struct Served {
    std::unique_ptr<TempDir> files;
    std::unique_ptr<DevService> devservice;
    std::unique_ptr<ScriptedServer> scripted;
    std::string url() const { return devservice ? devservice->url() : scripted->url(); }
  };

  // devservice (where it is built), unless some answer is scripted.
  std::unique_ptr<Served> serve() const {
#ifndef DEVSERVICE_BIN
    return serveScripted();
#endif
    if (!replies.empty()) return serveScripted();
    auto served = std::make_unique<Served>();
    served->files = std::make_unique<TempDir>();
    for (const auto& [name, data] : files()) {
      writeFile(served->files->file(name), data);
    }
    served->devservice =
        std::make_unique<DevService>(std::vector<std::string>{"--dl", served->files->path()});
    return served;
  }

  std::unique_ptr<Served> serveScripted() const {
    auto served = std::make_unique<Served>();
    served->scripted = std::make_unique<ScriptedServer>(
        [files = files(), replies = replies](const ReceivedRequest& r) {
          if (auto it = replies.find(r.target); it != replies.end()) return it->second;
          if (auto it = files.find(r.target.substr(4));
              r.target.starts_with("/dl/") && it != files.end()) {
            return Reply::http(200, "OK", it->second);
          }
          return Reply::http(404, "Not Found", "not found\n");
        });
    return served;
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all = {
        {"VERSION", version + "\n"}, {"checksums.txt", checksums}, {asset, release}};
    for (const auto& name : absent) all.erase(name);
    return all;
  }
};

// A copy of the real qz binary in a directory of its own, as an installer leaves it.
struct Installation {
  TempDir root;
  std::string dir;
  std::string exeName = underWine() ? "qz.exe" : "qz";
  std::string exe;
  std::string original;

  // folder: where under the root the executable lives.
  explicit Installation(const std::string& folder = "bin")
      : dir(root.file(folder)), exe(dir + "/" + exeName) {
    fs::create_directories(dir);
    fs::copy_file(qzBin(), exe);
    original = readFileOr(exe);
  }

  ProcessOptions options(std::vector<std::string> argv) const {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.env = isolatedEnv(root.file("home"));
    return opts;
  }

  ProcessResult upgrade(const std::string& server, std::vector<std::string> flags = {},
                        std::map<std::string, std::optional<std::string>> env = {},
                        bool pty = false) const {
    ProcessOptions opts;
    opts.argv = {exe, "upgrade", "--server", server};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.env = isolatedEnv(root.file("home"));
    for (auto& [name, value] : env) opts.env.insert_or_assign(name, value);
    opts.stdoutPty = pty;
    return run(opts, 60s);
  }

  // Names in the directory other than the executable, sorted.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != exeName) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The executable is the one installed, nothing else is in the directory.
  void expectUntouched() const {
    EXPECT_EQ(readFileOr(exe) == original, true) << "the executable changed";
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
};

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (thisBuild == "dev") GTEST_SKIP() << "a development build never upgrades";
  }
};

TEST_F(Upgrade, UpToDateWithOrWithoutCheck) {
  DownloadArea area;
  area.version = thisBuild + "\r\n";
  auto server = area.serve();
  Installation in;
  for (auto flags : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    auto r = in.upgrade(server->url(), flags);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "duskferry " + thisBuild + " is the current build.\n");
    EXPECT_EQ(r.err, "");
  }
  in.expectUntouched();
}

TEST_F(Upgrade, CheckOnlyReports) {
  DownloadArea area;
  auto server = area.serve();
  Installation in;
  auto r = in.upgrade(server->url(), {"--check"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "duskferry " + thisBuild + " is installed; " + nextBuild +
                       " is available. Run: qz upgrade\n");
  in.expectUntouched();
}

TEST_F(Upgrade, CheckShowsTheServicesVersionSafelyOnATerminal) {
  DownloadArea area;
  area.version = "next\x1b[2Jbuild\xC2\x9B";
  auto server = area.serve();
  Installation in;
  auto piped = in.upgrade(server->url(), {"--check"});
  EXPECT_EQ(piped.out, "duskferry " + thisBuild + " is installed; " + area.version +
                           " is available. Run: qz upgrade\n");
  auto shown = in.upgrade(server->url(), {"--check"}, {}, true);
  EXPECT_EQ(fromTerminal(shown.out), "duskferry " + thisBuild +
                                         " is installed; next\\x1b[2Jbuild\\x9b is available. "
                                         "Run: qz upgrade\n");
  in.expectUntouched();
}

TEST_F(Upgrade, ReplacesTheExecutableKeepingThePreviousBuild) {
  DownloadArea area;
  auto server = area.serve();
  Installation in;
  writeFile(in.exe + ".old", "stale build of an earlier upgrade");
  // What upgrades killed in their download left: the one untouched for an hour goes.
  writeFile(in.dir + "/.duskferry-upgrade-1", "killed long ago");
  writeFile(in.dir + "/.duskferry-upgrade-2", "killed a moment ago, or still running");
  fs::last_write_time(in.dir + "/.duskferry-upgrade-1",
                      fs::file_time_type::clock::now() - std::chrono::minutes(61));
  fs::last_write_time(in.dir + "/.duskferry-upgrade-2",
                      fs::file_time_type::clock::now() - std::chrono::minutes(59));
  auto r = in.upgrade(server->url(), {}, {{"DUSKFERRY_TOKEN", "secret-token"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Upgrading duskferry " + thisBuild + " to " + nextBuild + " (" + asset +
                       ")\nUpgraded: duskferry " + nextBuild + " installed at " + hostPath(in.exe) +
                       "\nYou can delete " + hostPath(in.exe) + ".old.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFileOr(in.exe) == area.release, true);
  EXPECT_EQ(readFileOr(in.exe + ".old") == in.original, true);
  EXPECT_EQ(in.others(), (std::vector<std::string>{".duskferry-upgrade-2", in.exeName + ".old"}));
  if (!underWine()) {
    EXPECT_EQ(fs::status(in.exe).permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
  }
}

// The release is a real build: the running executable is replaced by a runnable one.
TEST_F(Upgrade, ReplacesTheRunningExecutableWithARunnableBuild) {
  DownloadArea area;
  area.release = readFileOr(qzBin());
  area.checksums = sha256Hex(area.release) + "  " + asset + "\n";
  auto server = area.serve();
  Installation in;
  auto r = in.upgrade(server->url());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(in.others(), std::vector<std::string>{in.exeName + ".old"});
  ProcessOptions version;
  version.argv = {in.exe, "version"};
  version.env = isolatedEnv(in.root.file("home"));
  EXPECT_EQ(run(version).out, "duskferry " + thisBuild + "\n");
}

TEST_F(Upgrade, AsksWithTheUserAgentAndNoToken) {
  auto server = DownloadArea{}.serveScripted();
  Installation in;
  auto r = in.upgrade(server->url(), {}, {{"DUSKFERRY_TOKEN", "secret-token"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto requests = server->scripted->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/dl/VERSION");
  EXPECT_EQ(requests[1].target, "/dl/checksums.txt");
  EXPECT_EQ(requests[2].target, "/dl/" + asset);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers.at("user-agent"), "duskferry-cli/" + thisBuild);
    EXPECT_EQ(req.headers.count("authorization"), 0u) << "the token is never sent";
  }
}

TEST_F(Upgrade, ReplacesTheTargetOfASymlink) {
  DownloadArea area;
  auto server = area.serve();
  Installation in;
  std::string link = in.root.file(underWine() ? "qz-link.exe" : "qz-link");
  fs::create_symlink(in.exe, link);
  ProcessOptions opts;
  opts.argv = {link, "upgrade", "--server", server->url()};
  opts.env = isolatedEnv(in.root.file("home"));
  auto r = run(opts, 60s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("installed at " + hostPath(in.exe) + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFileOr(link) == area.release, true);
  EXPECT_EQ(readFileOr(in.exe + ".old") == in.original, true);
}

TEST_F(Upgrade, UnwritableDirectoryChangesNothing) {
  if (underWine()) {
    GTEST_SKIP() << "wine maps no Windows access rights onto directory modes, and refuses a "
                    "prefix owned by another user; the Windows form of a permission failure is "
                    "covered by the unit test of a file held open";
  }
  DownloadArea area;
  auto server = area.serve();
  Installation in;
  fs::permissions(in.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  ProcessOptions opts;
  opts.argv = {in.exe, "upgrade", "--server", server->url()};
  opts.env = isolatedEnv(in.root.file("home"));
  if (::geteuid() == 0) {
    // Directory modes do not bind root: run as nobody, who may enter but not write.
    fs::permissions(in.root.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    opts.argv.insert(opts.argv.begin(),
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto r = run(opts, 60s);
  fs::permissions(in.dir, fs::perms::owner_all);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: cannot write to " + in.dir +
                       ". Re-run the installer instead:\n  curl -fsSL " + server->url() +
                       "/install.sh | sh\n");
  in.expectUntouched();
}

// Every way the command can fail before the replacement leaves the installation as it was.
TEST_F(Upgrade, FailuresLeaveTheInstallationAsItWas) {
  const std::string upper = [] {
    std::string d = sha256Hex(DownloadArea{}.release);
    std::transform(d.begin(), d.end(), d.begin(), ::toupper);
    return d;
  }();
  struct Case {
    const char* name;
    std::function<void(DownloadArea&)> setup;
    std::string err;  // expected standard error; "<url>" stands for the server
    bool prefixOnly = false;
  };
  const std::string release = "/dl/" + asset;
  const Case cases[] = {
      {"VERSION missing", [](DownloadArea& a) { a.absent = {"VERSION"}; },
       "error: could not check for updates: <url>/dl/VERSION returned 404 Not Found\n"},
      {"VERSION malformed", [](DownloadArea& a) { a.version = "next build"; },
       "error: could not check for updates: unexpected version \"next build\"\n"},
      {"checksum list missing", [](DownloadArea& a) { a.absent = {"checksums.txt"}; },
       "error: <url>/dl/checksums.txt returned 404 Not Found\n"},
      {"checksum list fails",
       [](DownloadArea& a) {
         a.replies["/dl/checksums.txt"] = Reply::http(500, "Internal Server Error", "oops");
       },
       "error: <url>/dl/checksums.txt returned 500 Internal Server Error\n"},
      {"checksum listed in binary mode only",
       [](DownloadArea& a) { a.checksums = sha256Hex(a.release) + " *" + asset + "\n"; },
       "error: no checksum listed for " + asset + "\n"},
      {"checksum list breaks off within the entry",
       [](DownloadArea& a) {
         a.replies["/dl/checksums.txt"] = Reply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" +
                                                a.checksums.substr(0, a.checksums.size() - 1)};
       },
       "error: no checksum listed for " + asset + "\n"},
      {"checksum list breaks off before its first byte",
       [](DownloadArea& a) {
         a.replies["/dl/checksums.txt"] = Reply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"};
       },
       "error: no checksum listed for " + asset + "\n"},
      {"release missing", [&](DownloadArea& a) { a.absent = {asset}; },
       "error: <url>/dl/" + asset + " returned 404 Not Found\n"},
      {"no answer for the release", [&](DownloadArea& a) { a.replies[release] = Reply{""}; },
       "error: Get \"<url>/dl/" + asset + "\": ", true},
      {"release cut short",
       [&](DownloadArea& a) {
         a.replies[release] =
             Reply{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" +
                   a.release.substr(0, 150'000)};
       },
       "error: Get \"<url>/dl/" + asset + "\": ", true},
      {"upper-case digest", [&](DownloadArea& a) { a.checksums = upper + "  " + asset + "\n"; },
       "error: checksum mismatch for " + asset + ": expected " + upper + ", got " +
           sha256Hex(DownloadArea{}.release) + ". Nothing was changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadArea area;
    c.setup(area);
    auto server = area.serve();
    Installation in;
    auto r = in.upgrade(server->url());
    std::string want = c.err;
    for (size_t at; (at = want.find("<url>")) != std::string::npos;) {
      want.replace(at, 5, server->url());
    }
    EXPECT_EQ(r.exitCode, 1);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
    in.expectUntouched();
  }
}

// The 200 MiB limit, lowered through the test seam: only the first bytes are written and
// hashed, so a digest of the whole file no longer matches, and one of the prefix does.
TEST_F(Upgrade, ReleaseBeyondTheSizeLimitIsCutThere) {
  const std::map<std::string, std::optional<std::string>> seam = {
      {"QZ_TEST_SEAM_DOWNLOAD_LIMIT", "100000"}};
  DownloadArea area;
  std::string prefix = area.release.substr(0, 100'000);
  {
    auto server = area.serve();
    Installation in;
    auto r = in.upgrade(server->url(), {}, seam);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: checksum mismatch for " + asset + ": expected " +
                         sha256Hex(area.release) + ", got " + sha256Hex(prefix) +
                         ". Nothing was changed\n");
    in.expectUntouched();
  }
  area.checksums = sha256Hex(prefix) + "  " + asset + "\n";
  auto server = area.serve();
  Installation in;
  auto r = in.upgrade(server->url(), {}, seam);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFileOr(in.exe) == prefix, true);
}

// A copy set aside by an earlier upgrade that cannot be removed (on Windows: a listen started
// from it still runs; here a folder, or a file held open, in its place) does not block the
// next upgrade: the previous build takes the next free name. Under wine, the copies but the
// newest go at the next start once nothing holds them.
TEST_F(Upgrade, AnOldCopyThatCannotBeRemovedDoesNotBlockTheNext) {
  DownloadArea area;
  auto server = area.serve();
  Installation in;
  std::unique_ptr<Process> holder;
  if (underWine()) {
    writeFile(in.exe + ".old", "build of two upgrades ago");
    auto opts = in.options({windowsTestHelper(), "hold", hostPath(in.exe + ".old"), "0"});
    opts.keepStdinOpen = true;
    holder = std::make_unique<Process>(opts);
    ASSERT_TRUE(holder->waitForOut("held\n", 60s)) << holder->err();
  } else {
    fs::create_directories(in.exe + ".old/keep");
  }
  auto r = in.upgrade(server->url());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("You can delete " + hostPath(in.exe) + ".old-2.\n")) << r.out;
  EXPECT_EQ(readFileOr(in.exe) == area.release, true);
  EXPECT_EQ(readFileOr(in.exe + ".old-2") == in.original, true);
  EXPECT_EQ(in.others(), (std::vector<std::string>{in.exeName + ".old", in.exeName + ".old-2"}));
  if (!holder) return;

  holder->closeStdin();
  EXPECT_EQ(holder->wait().exitCode, 0);
  writeFile(in.exe, in.original);  // a runnable build again, which tidies up as it starts
  auto version = run(in.options({in.exe, "version"}));
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(in.others(), std::vector<std::string>{in.exeName + ".old-2"});
}

// Windows: another program (a virus scanner, an indexer) holds a file of the replacement open
// for a moment; the upgrade waits for it and succeeds.
TEST_F(Upgrade, AFileHeldForAMomentIsWaitedFor) {
  if (!underWine()) GTEST_SKIP() << "POSIX renames files that others hold open";
  struct Case {
    const char* name;
    std::string held;  // relative to the installation's folder
  };
  for (const Case& c :
       {Case{"the new build", ".duskferry-upgrade-*"}, Case{"the executable", "qz.exe"}}) {
    SCOPED_TRACE(c.name);
    Installation in;
    // The release arrives but for its last byte, which waits until the helper holds the file.
    std::unique_ptr<Process> holder;
    DownloadArea area;
    Reply release{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(area.release.size()) +
                  "\r\nConnection: close\r\n\r\n" +
                  area.release.substr(0, area.release.size() - 1)};
    release.rest = [&] {
      holder = std::make_unique<Process>(
          in.options({windowsTestHelper(), "hold", hostPath(in.dir + "/" + c.held), "1000"}));
      holder->waitForOut("held\n", 60s);
      return area.release.substr(area.release.size() - 1);
    };
    area.replies["/dl/" + asset] = release;
    auto server = area.serve();
    auto r = in.upgrade(server->url());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->wait().out, "held\nreleased\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFileOr(in.exe) == area.release, true);
    EXPECT_EQ(in.others(), std::vector<std::string>{in.exeName + ".old"});
  }
}

// A copy that Scoop or winget installed is updated through its package manager.
TEST_F(Upgrade, PackageManagersCopiesAreUpdatedThroughThem) {
  struct Case {
    std::string folder;
    std::string command;
    std::string manager;
  };
  const Case cases[] = {
      {"Users/ada/scoop/apps/qz/current", "scoop update qz", "Scoop"},
      {"AppData/Local/Microsoft/WinGet/Packages/Duskferry.Qz_Microsoft.Winget.Source_8wekyb3d8bbwe",
       "winget upgrade --id Duskferry.Qz --exact", "winget"},
  };
  DownloadArea area;
  auto server = area.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Installation in(c.folder);
    auto r = in.upgrade(server->url(), {"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "duskferry " + thisBuild + " is installed; " + nextBuild +
                         " is available. Run: " + c.command + "\n");
    r = in.upgrade(server->url());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + hostPath(in.exe) + " was installed by " + c.manager +
                         ". Update it through " + c.manager + " instead:\n  " + c.command + "\n");
    in.expectUntouched();
  }
}

TEST_F(Upgrade, ProgressOnlyOnATerminal) {
  DownloadArea area;
  area.release = makeRelease(4 << 20);
  area.checksums = sha256Hex(area.release) + "  " + asset + "\n";
  auto server = area.serve();
  Installation in;
  auto r = in.upgrade(server->url(), {}, {}, true);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // wine's console sometimes renders the carriage return as a cursor move of its own, so
  // there only the text and the erasing sequence are certain.
  const std::string lineStart = underWine() ? "" : "\r";
  auto progress = r.out.find(lineStart + "  ");
  ASSERT_NE(progress, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/ 4.0 MiB  ", progress), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("%", progress), std::string::npos) << r.out;
  // Cleared before the closing lines.
  auto cleared = r.out.rfind(lineStart + "\x1b[K");
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_LT(cleared, r.out.find("Upgraded:"));

  Installation plain;
  r = plain.upgrade(server->url());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// Killed while the release is still arriving (before any byte, and with part of it on
// disk), the program leaves its executable as it was and still runs.
TEST_F(Upgrade, KilledDuringTheDownloadLeavesTheExecutableIntact) {
  for (size_t sent : {size_t{0}, size_t{3} << 20}) {
    SCOPED_TRACE(sent);
    DownloadArea area;
    area.release = makeRelease(8 << 20);
    area.checksums = sha256Hex(area.release) + "  " + asset + "\n";
    Reply slow{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(area.release.size()) +
               "\r\n\r\n" + area.release.substr(0, sent)};
    slow.hang = true;
    area.replies["/dl/" + asset] = slow;
    auto server = area.serve();
    Installation in;
    ProcessOptions opts;
    opts.argv = {in.exe, "upgrade", "--server", server->url()};
    opts.env = isolatedEnv(in.root.file("home"));
    Process p(opts);
    ASSERT_TRUE(eventually([&] {
      if (sent == 0) return server->scripted->requests().size() == 3;
      for (const auto& name : in.others()) {
        std::error_code ec;
        if (fs::file_size(in.dir + "/" + name, ec) >= (size_t{2} << 20)) return true;
      }
      return false;
    }));
    p.signal(SIGKILL);
    auto r = p.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(readFileOr(in.exe) == in.original, true);
    for (const auto& name : in.others()) EXPECT_TRUE(name.starts_with(".duskferry-upgrade-"));
    ProcessOptions version;
    version.argv = {in.exe, "version"};
    version.env = isolatedEnv(in.root.file("home"));
    EXPECT_EQ(run(version).out, "duskferry " + thisBuild + "\n");
  }
}

// The release's winget and Scoop manifests name the exe as released, by its versioned URL.
TEST(PackageManifests, NameTheReleaseByItsDigest) {
  if (underWine()) GTEST_SKIP() << "a script of the build machine";
  TempDir dist;
  const std::string exe = makeRelease(5000);
  writeFile(dist.file("qz-windows-amd64.exe"), exe);
  ProcessOptions opts;
  opts.argv = {"/bin/bash", std::string(QZ_SOURCE_DIR) + "/scripts/package-manifests.sh", "a6f0f40",
               dist.path()};
  opts.env = {{"QZ_DOWNLOAD_URL", "https://dl.example/dl/"}};
  auto r = run(opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string url = "https://dl.example/dl/qz-a6f0f40-windows-amd64.exe";
  EXPECT_EQ(readFileOr(dist.file("qz-a6f0f40-windows-amd64.exe")) == exe, true);

  auto scoop = json::parse(readFileOr(dist.file("scoop/qz.json")));
  ASSERT_TRUE(scoop) << scoop.error().msg;
  const auto& x64 = scoop->at("architecture").at("64bit");
  EXPECT_EQ(x64.at("url").as_string(), url + "#/qz.exe");
  EXPECT_EQ(x64.at("hash").as_string(), sha256Hex(exe));
  EXPECT_EQ(scoop->at("version").as_string(), "a6f0f40");
  EXPECT_EQ(scoop->at("bin").as_string(), "qz.exe");

  const std::string dir = dist.file("winget/manifests/d/Duskferry/Qz/a6f0f40/");
  std::string upper = sha256Hex(exe);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string installer = readFileOr(dir + "Duskferry.Qz.installer.yaml");
  for (const std::string& line :
       {std::string("InstallerType: portable\n"), "  InstallerUrl: " + url + "\n",
        "  InstallerSha256: " + upper + "\n", std::string("ManifestType: installer\n")}) {
    EXPECT_NE(installer.find(line), std::string::npos) << line << installer;
  }
  EXPECT_NE(readFileOr(dir + "Duskferry.Qz.yaml").find("ManifestType: version\n"),
            std::string::npos);
  EXPECT_NE(
      readFileOr(dir + "Duskferry.Qz.locale.en-US.yaml").find("ManifestType: defaultLocale\n"),
      std::string::npos);
}

TEST(UpgradeDevBuild, RefusesToReplaceItself) {
  if (thisBuild != "dev") GTEST_SKIP() << "only a development build refuses";
  auto server = DownloadArea{}.serveScripted();
  Installation in;
  auto r = in.upgrade(server->url());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: this is a development build; rebuild it from source instead\n");
  EXPECT_EQ(server->scripted->requests().size(), 1u);
  in.expectUntouched();
}

// The release check in this process against a scripted server.
TEST(LatestVersion, ReadsTrimsAndRejects) {
  struct Case {
    Reply reply;
    std::string want;  // the version, or "error: " and the message ("<url>" for the server)
  };
  const Case cases[] = {
      {Reply::http(200, "OK", "a6f0f40\r\n"), "a6f0f40"},
      {Reply::http(200, "OK", " \t a6f0f40 \n\n"), "a6f0f40"},
      {Reply::http(200, "OK", "A6F0F40"), "A6F0F40"},
      {Reply::http(200, "OK", "v1\tbeta\r"), "v1\tbeta"},
      {Reply::http(200, "OK", "abc" + std::string(253, ' ') + "x"), "abc"},
      {Reply::http(200, "OK", "next build"), "error: unexpected version \"next build\""},
      {Reply::http(200, "OK", "<html>\n<body>hi</body>"),
       "error: unexpected version \"<html>\\n<body>hi</body>\""},
      {Reply::http(200, "OK", "a/b"), "error: unexpected version \"a/b\""},
      {Reply::http(200, "OK", " \r\n"), "error: unexpected version \"\""},
      {Reply::http(404, "Not Found", "a6f0f40"), "error: <url>/dl/VERSION returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ReceivedRequest&) { return c.reply; });
    auto v = latestVersion(std::chrono::steady_clock::now() + 10s, server.url());
    std::string got = v ? *v : "error: " + v.error().msg;
    std::string want = c.want;
    if (auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, server.url());
    EXPECT_EQ(got, want);
    ASSERT_EQ(server.requests().size(), 1u);
    auto req = server.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/dl/VERSION");
    EXPECT_EQ(req.headers.at("user-agent"), "duskferry-cli/" + thisBuild);
    EXPECT_EQ(req.headers.count("authorization"), 0u);
  }
}

TEST(LatestVersion, TransportFailuresAndTheDeadline) {
  std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort());
  auto v = latestVersion(std::chrono::steady_clock::now() + 10s, refused);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().msg.starts_with("Get \"" + refused + "/dl/VERSION\": ")) << v.error().msg;

  ScriptedServer silent([](const ReceivedRequest&) { return Reply{"", true}; });
  auto start = std::chrono::steady_clock::now();
  v = latestVersion(start + 300ms, silent.url());
  ASSERT_FALSE(v);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  v = latestVersion(start - 1s, silent.url());
  ASSERT_FALSE(v);
}

TEST(UpgradeNotice, OnlyForAnotherBuild) {
  if (thisBuild == "dev") GTEST_SKIP() << "a development build never asks";
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {Reply::http(200, "OK", nextBuild + "\n"),
       dim("A newer build of the CLI is available (" + nextBuild + "). Run: qz upgrade") + "\n"},
      // A version that would drive the terminal is shown escaped.
      {Reply::http(200, "OK", "\x1b]0;owned\x07"),
       dim("A newer build of the CLI is available (\\x1b]0;owned\\x07). Run: qz upgrade") + "\n"},
      {Reply::http(200, "OK", thisBuild + "\r\n"), ""},
      {Reply::http(200, "OK", "two words"), ""},
      {Reply::http(404, "Not Found", nextBuild), ""},
      {Reply{"", true}, ""},  // no answer within the two seconds
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ReceivedRequest&) { return c.reply; });
    ::testing::internal::CaptureStderr();
    upgradeNotice(server.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

// Throwaway certificate authorities and code-signing certificates (openssl), and
// Authenticode signatures made with them (osslsigncode), as the release makes them.
class TestPublisher {
 public:
  // A certificate authority of its own, and a code-signing certificate for subject under it.
  explicit TestPublisher(const std::string& subject) {
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
       " -subj '/CN=" +
       subject +
       " root' -addext basicConstraints=critical,CA:TRUE"
       " -addext keyUsage=critical,keyCertSign");
    sh("openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj '/O=" +
       subject + "/CN=" + subject + "'");
    writeFile(dir_.file("ext"),
              "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    sh("openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
       " -extfile ext -out signer.pem && cat signer.pem ca.pem >chain.pem");
  }

  // The bytes of in, signed.
  std::string sign(const std::string& in) const {
    sh("rm -f signed.exe && osslsigncode sign -certs chain.pem -key signer.key -h sha256 -in '" +
       in + "' -out signed.exe >/dev/null");
    return readFileOr(dir_.file("signed.exe"));
  }

 private:
  std::string sh(const std::string& command) const {
    ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", command};
    opts.cwd = dir_.path();
    auto r = run(opts, 30s);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return r.out;
  }

  TempDir dir_;
};

// A signed qz.exe upgrades only to a build that the system trusts and that the same
// publisher signed; the checksum alone no longer suffices. wine's WinVerifyTrust checks the
// file's digest and its signature but not whether the chain ends at a trusted root (an
// authority of the test's own making passes), so the roots are left as they are; nor does
// it check revocation.
class SignedUpgrade : public Upgrade {
 protected:
  void SetUp() override {
    Upgrade::SetUp();
    if (!underWine()) GTEST_SKIP() << "only Windows executables carry Authenticode signatures";
    ours_ = std::make_unique<TestPublisher>("duskferry test");
    other_ = std::make_unique<TestPublisher>("qz other publisher");
  }

  // The installation's qz.exe signed by the publisher.
  void signInstallation(Installation& in, const TestPublisher& publisher) {
    in.original = publisher.sign(in.exe);
    writeFile(in.exe, in.original);
  }

  std::unique_ptr<TestPublisher> ours_, other_;
};

TEST_F(SignedUpgrade, SamePublisherUpgrades) {
  DownloadArea area;
  area.release = ours_->sign(qzBin());
  area.checksums = sha256Hex(area.release) + "  " + asset + "\n";
  auto server = area.serve();
  Installation in;
  signInstallation(in, *ours_);
  auto r = in.upgrade(server->url());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFileOr(in.exe) == area.release, true);
  EXPECT_EQ(in.others(), std::vector<std::string>{in.exeName + ".old"});
}

TEST_F(SignedUpgrade, RefusesWhatAnotherOrNoPublisherSigned) {
  // A certificate in the same name from another authority (on Windows, one it does not
  // trust; wine would let that pass, the key comparison does not).
  TestPublisher impostor("duskferry test");
  std::string tampered = ours_->sign(qzBin());
  tampered[tampered.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string release;
    std::string why;
  } cases[] = {
      {"unsigned", readFileOr(qzBin()), "it is not signed"},
      {"another publisher", other_->sign(qzBin()),
       "it is signed by \"qz other publisher\", not by \"duskferry test\", who signed this qz"},
      {"the same name, another key", impostor.sign(qzBin()),
       "it is signed in the name of \"duskferry test\" but with another key than this qz"},
      {"changed after signing", tampered, "it was changed after it was signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadArea area;
    area.release = c.release;
    area.checksums = sha256Hex(area.release) + "  " + asset + "\n";
    auto server = area.serve();
    Installation in;
    signInstallation(in, *ours_);
    auto r = in.upgrade(server->url());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: signature check failed for " + asset + ": " + c.why +
                         ". Nothing was changed\n");
    in.expectUntouched();
  }
}

}  // namespace
}  // namespace qz::testing
