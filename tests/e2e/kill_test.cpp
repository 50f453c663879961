// kill -9 of `qz login` while it saves its configuration and of `qz upgrade` at random points:
// the configuration file and the executable are always the old or the new one, never torn or
// missing, and whatever a killed run leaves behind does not trip the next run.
//
// Kill points come two ways: strace stops the process with SIGKILL on entry to one chosen file
// system call of the save (the exact moments where a file can tear), and a timer sends SIGKILL
// at a random moment of the whole run. QZ_KILL_RUNS sets the runs of each test (default 25;
// run 200 or more by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "json.hpp"
#include "programs.hpp"
#include "sha256.hpp"
#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int killRuns() {
  const char* v = std::getenv("QZ_KILL_RUNS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 25;
}

// The full path of a program on PATH; empty when there is none.
std::string onPath(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The system calls through which a program writes, renames and removes files.
constexpr const char* kFileCalls =
    "openat,write,fchmod,fsync,close,rename,renameat,renameat2,mkdir,unlink,unlinkat,chmod,"
    "fchmodat,link,linkat";

// A moment to kill at: entry to the nth call of `syscall` by the main thread, or (no syscall)
// a delay after the start.
struct KillPoint {
  std::string syscall;
  int nth = 0;
  std::chrono::microseconds delay{0};

  std::string describe() const {
    if (syscall.empty()) return "after " + std::to_string(delay.count()) + " us";
    return "on entry to " + syscall + " #" + std::to_string(nth);
  }
};

// LeakSanitizer cannot run under ptrace; a sanitized build is traced without it.
constexpr const char* kNoLeakCheck = "detect_leaks=0";

// Runs the program once under strace and returns each file call of its main thread from the
// first that names `marker` to the last rename: the calls during which a kill can tear a file.
// Also returns how long the run took.
std::vector<KillPoint> savingCalls(const std::string& strace, ProcessOptions opts,
                                   const std::string& marker, const std::string& traceFile,
                                   std::chrono::microseconds& took) {
  opts.argv.insert(opts.argv.begin(), {strace, "-f", "-qq", "-o", traceFile, "-e",
                                       std::string("trace=") + kFileCalls});
  opts.env["ASAN_OPTIONS"] = kNoLeakCheck;
  const auto start = Clock::now();
  auto r = run(opts, 60s);
  took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(traceFile);
  std::map<std::string, int> seen;
  std::vector<KillPoint> calls;
  std::string mainPid;
  size_t lastRename = 0;
  bool inWindow = false;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const auto paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    const std::string pid = line.substr(0, space);
    if (mainPid.empty()) mainPid = pid;
    // strace pads the pid column: "1982  openat(" as well as "31874 openat(".
    const auto nameStart = line.find_first_not_of(' ', space);
    const std::string name = line.substr(nameStart, paren - nameStart);
    if (pid != mainPid || name.starts_with("<")) continue;
    const int nth = ++seen[name];
    inWindow = inWindow || line.find(marker) != std::string::npos;
    if (!inWindow) continue;
    calls.push_back({name, nth, {}});
    if (name.starts_with("rename")) lastRename = calls.size();
  }
  calls.resize(lastRename);
  return calls;
}

// Picks the kill point of one run: mostly a call of the save (each kind of call as likely as
// another, so the one rename is as likely as the many writes), sometimes any moment of the run.
KillPoint pickKillPoint(std::mt19937_64& rng, const std::vector<KillPoint>& saving,
                        std::chrono::microseconds runTime) {
  if (!saving.empty() && rng() % 4 != 0) {
    std::map<std::string, std::vector<KillPoint>> byCall;
    for (const auto& k : saving) byCall[k.syscall].push_back(k);
    auto it = std::next(byCall.begin(), static_cast<long>(rng() % byCall.size()));
    return it->second[rng() % it->second.size()];
  }
  KillPoint k;
  k.delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(runTime.count() + 1));
  return k;
}

// Runs the program and kills it at the point.
ProcessResult runKilled(const std::string& strace, ProcessOptions opts, const KillPoint& k) {
  opts.env["ASAN_OPTIONS"] = kNoLeakCheck;
  if (!k.syscall.empty()) {
    opts.argv.insert(opts.argv.begin(),
                     {strace, "-f", "-qq", "-o", "/dev/null", "-e",
                      "inject=" + k.syscall + ":signal=SIGKILL:when=" + std::to_string(k.nth)});
    return run(opts, 60s);
  }
  Process p(opts);
  std::this_thread::sleep_for(k.delay);  // the random moment of the kill, not a wait for it
  p.signal(SIGKILL);
  return p.wait(60s);
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  }
  return found;
}

int fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// How the runs ended: the state each left ("old", "new") and every broken one.
struct Tally {
  std::map<std::string, int> states;
  std::vector<std::string> broken;
  int leftTemporary = 0;

  std::string summary() const {
    std::string s;
    for (const auto& [state, n] : states) s += state + " " + std::to_string(n) + ", ";
    return s + "temporary file left " + std::to_string(leftTemporary);
  }
  std::string firstBroken() const {
    std::string s;
    for (size_t i = 0; i < broken.size() && i < 5; ++i) s += "\n  " + broken[i];
    return s;
  }
};

class Killed : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = onPath("strace");
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  }
  std::string strace_;
};

// --- qz login -------------------------------------------------------------------------------

struct LoginHome {
  TempDir home;
  std::string config = home.path() + "/config/duskferry/config.json";
  std::string old;

  explicit LoginHome(const std::string& server)
      : old("{\n  \"server\": \"" + server +
            "\",\n  \"token\": \"old-token\",\n  \"email\": " + "\"old@example.com\"\n}") {
    fs::create_directories(home.path() + "/config/duskferry");
  }
  ProcessOptions login(const std::string& server) const {
    ProcessOptions o;
    o.argv = {QZ_BIN, "login", "--no-browser", "--server", server};
    o.env = isolatedEnv(home.path());
    return o;
  }
  void restoreOld() const {
    writeFile(config, old);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
  // "old", "new", or what is wrong with the file.
  std::string state(const std::string& server) const {
    if (!fs::exists(config)) return "missing";
    const std::string data = readFileOr(config);
    if (data == old) return "old";
    auto v = json::parse(data);
    if (!v || !v->is_object()) return "torn: " + data;
    const auto& o = v->as_object();
    auto text = [&](const char* key) {
      return o.contains(key) && o.at(key).is_string() ? std::string(o.at(key).as_string()) : "";
    };
    if (text("server") == server && text("email") == "dev@example.com" && !text("token").empty() &&
        text("token") != "old-token")
      return "new";
    return "neither old nor new: " + data;
  }
};

TEST_F(Killed, LoginWhileSavingLeavesTheOldOrTheNewConfiguration) {
  if (underWine()) {
    GTEST_SKIP() << "the kill points are the save's Linux file calls, which qz.exe makes "
                    "through wine's own server; the Windows save (flush, then a write-through "
                    "replace) is the same sequence the unit tests check under wine";
  }
  DevService svc({"--auto-approve"});
  const int runs = killRuns();
  // The save's calls, found by one traced login.
  LoginHome probe(svc.url());
  std::chrono::microseconds took{};
  const auto saving = savingCalls(strace_, probe.login(svc.url()), "config.json.tmp",
                                  probe.home.file("trace"), took);
  ASSERT_FALSE(saving.empty()) << "the traced login wrote no config.json.tmp";
  ASSERT_EQ(probe.state(svc.url()), "new");

  // Logins wait a second for the approval, so a few run at once, each in its own home.
  constexpr int kWorkers = 4;
  std::vector<Tally> tallies(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<uint64_t>(w) + 1);
      LoginHome h(svc.url());
      Tally& t = tallies[static_cast<size_t>(w)];
      for (int i = w; i < runs; i += kWorkers) {
        h.restoreOld();  // a temporary file of the run before stays, as it would on disk
        const KillPoint k = pickKillPoint(rng, saving, took);
        runKilled(strace_, h.login(svc.url()), k);
        const std::string state = h.state(svc.url());
        t.states[state.substr(0, state.find(':'))]++;
        if (state != "old" && state != "new") t.broken.push_back(k.describe() + ": " + state);
        const std::string tmp = h.config + ".tmp";
        if (fs::exists(tmp)) {
          ++t.leftTemporary;
          if (fileMode(tmp) != 0600)
            t.broken.push_back(k.describe() + ": temporary file with mode " +
                               std::to_string(fileMode(tmp)));
        }
      }
      // What the killed runs left must not trip a whole one.
      auto r = run(h.login(svc.url()), 30s);
      if (r.exitCode != 0 || h.state(svc.url()) != "new" || fs::exists(h.config + ".tmp"))
        t.broken.push_back("a whole login after the kills: exit " + std::to_string(r.exitCode) +
                           ", " + h.state(svc.url()) + ", " + r.err);
    });
  }
  for (auto& t : workers) t.join();
  Tally all;
  for (const auto& t : tallies) {
    for (const auto& [s, n] : t.states) all.states[s] += n;
    all.broken.insert(all.broken.end(), t.broken.begin(), t.broken.end());
    all.leftTemporary += t.leftTemporary;
  }
  std::printf("login killed %d times (%zu kill points in the save): %s\n", runs, saving.size(),
              all.summary().c_str());
  EXPECT_TRUE(all.broken.empty()) << all.broken.size() << " broken runs" << all.firstBroken();
  // Most kills land before the rename; a run that gets past it is left to chance (the whole
  // login after the kills shows the new file each time).
  EXPECT_GT(all.states["old"], 0) << "no kill landed before the rename";
}

// --- qz upgrade -----------------------------------------------------------------------------

// A release file: bytes that differ from every real executable, large enough that a kill often
// lands while it is written.
std::string releaseBytes() {
  std::string data(2 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

TEST_F(Killed, UpgradeAnywhereLeavesTheOldOrTheNewExecutable) {
  if (std::string(buildVersion) == "dev") GTEST_SKIP() << "a development build never upgrades";
  if (underWine()) {
    GTEST_SKIP() << "the kill points are the replacement's Linux file calls, which qz.exe makes "
                    "through wine's own server; the Windows replacement keeps its move aside "
                    "(a running program cannot be replaced in place), tested by the unit tests";
  }
  const std::string asset = platform::releaseAssetName();
  const std::string release = releaseBytes();
  TempDir area;
  writeFile(area.file("VERSION"), "f00dfee\n");
  writeFile(area.file("checksums.txt"), sha256Hex(release) + "  " + asset + "\n");
  writeFile(area.file(asset), release);
  DevService svc({"--dl", area.path()});

  TempDir root;
  const std::string dir = root.file("bin"), exe = dir + "/qz";
  fs::create_directories(dir);
  const std::string original = readFileOr(QZ_BIN);
  auto install = [&] {
    fs::copy_file(QZ_BIN, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  };
  ProcessOptions upgrade;
  upgrade.argv = {exe, "upgrade", "--server", svc.url()};
  upgrade.env = isolatedEnv(root.file("home"));

  install();
  std::chrono::microseconds took{};
  const auto saving =
      savingCalls(strace_, upgrade, ".duskferry-upgrade-", root.file("trace"), took);
  ASSERT_FALSE(saving.empty()) << "the traced upgrade wrote no temporary file";
  ASSERT_TRUE(readFileOr(exe) == release) << "the traced upgrade did not install the release";

  std::mt19937_64 rng(7);
  Tally t;
  const int runs = killRuns();
  for (int i = 0; i < runs; ++i) {
    if (!fs::exists(exe) || readFileOr(exe) != original) install();
    const KillPoint k = pickKillPoint(rng, saving, took);
    runKilled(strace_, upgrade, k);
    std::string state = "missing";
    if (fs::exists(exe)) {
      const std::string now = readFileOr(exe);
      state = now == original ? "old" : now == release ? "new" : "torn";
    }
    t.states[state]++;
    if (state != "old" && state != "new")
      t.broken.push_back(k.describe() + ": executable " + state);
    t.leftTemporary += static_cast<int>(!leftovers(dir, ".duskferry-upgrade-").empty());
  }
  // The temporary files and the .old the kills left must not trip a whole upgrade.
  install();
  auto r = run(upgrade, 60s);
  if (r.exitCode != 0 || readFileOr(exe) != release)
    t.broken.push_back("a whole upgrade after the kills: exit " + std::to_string(r.exitCode) +
                       ", " + r.err);
  std::printf(
      "upgrade killed %d times (%zu kill points in the replacement): %s; %zu temporary "
      "files in the directory at the end\n",
      runs, saving.size(), t.summary().c_str(), leftovers(dir, ".duskferry-upgrade-").size());
  EXPECT_TRUE(t.broken.empty()) << t.broken.size() << " broken runs" << t.firstBroken();
  EXPECT_GT(t.states["old"], 0) << "no kill landed before the replacement";
}

}  // namespace
}  // namespace qz::testing
