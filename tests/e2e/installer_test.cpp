// The installers of a release (scripts/release-installers.sh): install.sh fetched from
// devservice and run by dash as a user runs it, `curl -fsSL <server>/install.sh | sh`, with a
// copy of the real qz binary as the published build; install.ps1 as far as it can be looked
// at without PowerShell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <set>

#include "sha256.hpp"
#include "support.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAsset = "qz-linux-amd64";

using Env = std::map<std::string, std::optional<std::string>>;

// Runs argv with env on top of this process's environment; a bare program name is looked
// up on this process's PATH.
ProcessResult runWith(std::vector<std::string> argv, Env env = {},
                      std::chrono::milliseconds limit = 20s) {
  if (argv[0].find('/') == std::string::npos) {
    std::string_view dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (auto dir : std::views::split(dirs, ':')) {
      fs::path candidate = fs::path(std::string_view(dir)) / argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        argv[0] = candidate;
        break;
      }
    }
  }
  ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  return run(o, limit);
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

// A program's path on this machine's PATH, "" when there is none.
std::string onPath(const std::string& name) {
  auto r = runWith({"/bin/sh", "-c", "command -v \"$0\"", name});
  return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

// The download area of a release, served by devservice from a folder: a build, its
// checksums.txt and VERSION, with the installers that the release step writes for it.
class Release {
 public:
  // downloadHost names the download area in the installers; "" is devservice's own address.
  explicit Release(const std::string& downloadHost = "")
      : dev_(std::vector<std::string>{"--dl", files_.path(), "--control"}) {
    std::string base = dev_.url();
    if (!downloadHost.empty()) base = "http://" + downloadHost + base.substr(base.rfind(':'));
    base_ = base;
    auto r = runWith(
        {"bash", std::string(QZ_SOURCE_DIR) + "/scripts/release-installers.sh", files_.path()},
        {{"QZ_DOWNLOAD_URL", base_ + "/dl"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  // Publishes build as the current one, listed in checksums.txt under digest (its own by
  // default).
  void publish(const std::string& version, const std::string& build,
               const std::string& digest = "") {
    writeFile(files_.file(kAsset), build);
    writeFile(files_.file("checksums.txt"), (digest.empty() ? sha256Hex(build) : digest) + "  " +
                                                kAsset + "\n" + std::string(64, 'e') +
                                                "  qz-windows-amd64.exe\n");
    writeFile(files_.file("VERSION"), version + "\n");
  }
  void write(const std::string& name, const std::string& data) {
    writeFile(files_.file(name), data);
  }
  void remove(const std::string& name) { fs::remove(files_.file(name)); }
  // Holds every answer of the download area whose path starts with prefix for ms.
  void delay(int ms, const std::string& prefix) {
    auto r = runWith({"curl", "-fsS", "-d",
                      R"({"ms":)" + std::to_string(ms) + R"(,"prefix":")" + prefix + R"("})",
                      dev_.url() + "/_control/delay"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  std::string file(const std::string& name) const { return readFileOr(files_.file(name)); }

  const std::string& base() const { return base_; }
  const std::string& devserviceURL() const { return dev_.url(); }

 private:
  TempDir files_;
  DevService dev_;
  std::string base_;
};

// The real qz as the published build, with bytes after its image that tell builds apart.
std::string build(const std::string& mark) {
  return readFileOr(qzBin()) + mark;
}
// A stand-in build where the bytes alone matter.
std::string fakeBuild(const std::string& mark) {
  return std::string(100'000, 'x') + mark;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DEVSERVICE_BIN
    GTEST_SKIP() << "devservice is not built";
#endif
    if (underWine()) GTEST_SKIP() << "install.sh installs the Linux build";
    if (onPath("dash").empty()) GTEST_SKIP() << "dash is not installed";
  }

  std::string binDir() const {
    return home.path() + "/.local/bin";
  }
  std::string installed() const {
    return binDir() + "/qz";
  }

  // `curl -fsSL <base>/install.sh | dash` for the user of home, with PATH as given.
  ProcessResult install(const Release& release, const std::string& path) {
    Env env = isolatedEnv(home.path());
    env["PATH"] = path;
    return runWith({"/bin/sh", "-c", "curl -fsSL \"$0/install.sh\" | dash", release.base()}, env,
                   60s);
  }

  // A folder for PATH with the tools install.sh uses, and of the fetchers and digest tools
  // only those named.
  std::string toolsWith(const std::vector<std::string>& chosen) {
    std::string dir = tools.file("bin-" + std::to_string(++toolSets));
    fs::create_directories(dir);
    std::vector<std::string> names = {"sh", "dash", "uname", "mkdir", "mktemp", "rm", "rmdir",
                                      "tr", "awk",  "cut",   "wc",    "chmod",  "mv", "cat"};
    names.insert(names.end(), chosen.begin(), chosen.end());
    for (const auto& n : names) {
      std::string target = onPath(n);
      if (!target.empty()) fs::create_symlink(target, dir + "/" + n);
    }
    return dir;
  }

  TempDir home;
  TempDir tools;
  int toolSets = 0;
  // curl (which also fetches the script) and sha256sum, but not ~/.local/bin.
  const std::string plainPath = "/usr/bin:/bin";
};

TEST_F(Installer, InstallsTheVerifiedBuildAndARunAgainReplacesIt) {
  Release release;
  const std::string first = build("first");
  release.publish("a6f0f40", first);

  auto r = install(release, plainPath);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installed qz a6f0f40 at " + installed()));
  EXPECT_THAT(r.out, HasSubstr(binDir() + " is not on your PATH"));
  EXPECT_THAT(r.out, HasSubstr("export PATH=\"$HOME/.local/bin:$PATH\""));
  EXPECT_EQ(readFileOr(installed()), first);
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  auto version = runWith({installed(), "--version"}, isolatedEnv(home.path()));
  EXPECT_EQ(version.exitCode, 0) << version.err;

  // The next build, installed over the first by running the installer again, with the
  // folder now on PATH: no hint, and nothing left beside the copy.
  const std::string second = build("second");
  release.publish("f00dfee", second);
  r = install(release, binDir() + ":" + plainPath);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installed qz f00dfee at " + installed()));
  EXPECT_THAT(r.out, Not(HasSubstr("PATH")));
  EXPECT_EQ(readFileOr(installed()), second);
  EXPECT_EQ(namesIn(binDir()), std::set<std::string>{"qz"});
}

// Each failure: a message that says what went wrong, exit status 1, and nothing installed:
// no copy and no folder on a fresh machine, the earlier copy untouched over one.
TEST_F(Installer, AFailureInstallsNothing) {
  struct Case {
    std::string what;
    std::function<void(Release&)> breakIt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch",
       [](Release& r) {
         r.publish("f00dfee", fakeBuild("tampered"), sha256Hex(fakeBuild("real")));
       },
       "checksum mismatch for qz-linux-amd64: expected " + sha256Hex(fakeBuild("real")) + ", got " +
           sha256Hex(fakeBuild("tampered")) + ". Nothing was installed"},
      {"upper-case digest",
       [](Release& r) {
         std::string digest = sha256Hex(fakeBuild("x"));
         for (auto& c : digest) c = static_cast<char>(std::toupper(c));
         r.publish("f00dfee", fakeBuild("x"), digest);
       },
       "the checksum listed for qz-linux-amd64 is not in lower-case hexadecimal"},
      {"asset not listed",
       [](Release& r) {
         r.publish("f00dfee", fakeBuild("x"));
         r.write("checksums.txt", sha256Hex(fakeBuild("x")) + " *" + kAsset + "\n");
       },
       "no checksum listed for qz-linux-amd64"},
      {"asset missing",
       [](Release& r) {
         r.publish("f00dfee", fakeBuild("x"));
         r.remove(kAsset);
       },
       "could not download http://127.0.0.1:"},
      {"not a version",
       [](Release& r) {
         r.publish("f00dfee", fakeBuild("x"));
         r.write("VERSION", "<html>\x1b[2J page</html>\n");
       },
       "/dl/VERSION does not hold a version"},
  };
  const std::string earlier = fakeBuild("earlier");
  for (const auto& c : cases) {
    for (bool over : {false, true}) {
      SCOPED_TRACE(c.what + (over ? ", over an earlier copy" : ", fresh"));
      fs::remove_all(home.path() + "/.local");
      if (over) {
        fs::create_directories(binDir());
        writeFile(installed(), earlier);
      }
      Release release;
      c.breakIt(release);
      auto r = install(release, plainPath);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("qz install: "));
      EXPECT_THAT(r.err, HasSubstr(c.message));
      EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
      if (over) {
        EXPECT_EQ(readFileOr(installed()), earlier);
        EXPECT_EQ(namesIn(binDir()), std::set<std::string>{"qz"});
      } else {
        EXPECT_FALSE(fs::exists(home.path() + "/.local")) << "left behind";
      }
    }
  }
}

// Through the proxy that the environment names, with curl or with wget, and sha256sum or
// shasum: the download area's name resolves only at the proxy.
TEST_F(Installer, GoesThroughTheEnvironmentsProxyWithEitherFetcher) {
  for (const std::vector<std::string>& chosen :
       std::vector<std::vector<std::string>>{{"curl", "sha256sum"}, {"wget", "shasum"}}) {
    if (onPath(chosen[0]).empty() || onPath(chosen[1]).empty()) {
      ADD_FAILURE() << chosen[0] << " or " << chosen[1] << " is not installed";
      continue;
    }
    SCOPED_TRACE(chosen[0] + " and " + chosen[1]);
    fs::remove_all(home.path() + "/.local");
    TestProxy proxy;
    proxy.alias("releases.duskferry.test");
    Release release("releases.duskferry.test");
    const std::string published = fakeBuild(chosen[0]);
    release.publish("f00dfee", published);
    auto script = runWith({"curl", "-fsS", release.devserviceURL() + "/install.sh"});
    ASSERT_EQ(script.exitCode, 0);
    writeFile(tools.file("install.sh"), script.out);

    Env env = isolatedEnv(home.path());
    env["PATH"] = toolsWith(chosen);
    env["http_proxy"] = proxy.url();
    auto r = runWith({"dash", tools.file("install.sh")}, env, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(readFileOr(installed()), published);
    std::set<std::string> fetched;
    for (const auto& s : proxy.seen()) fetched.insert(s.target.substr(s.target.rfind('/') + 1));
    EXPECT_EQ(fetched, (std::set<std::string>{"VERSION", "checksums.txt", kAsset}));
  }
}

// Ctrl+C while the build downloads: the installer ends at once and leaves nothing behind.
TEST_F(Installer, AnInterruptedDownloadLeavesNothing) {
  Release release;
  release.publish("f00dfee", fakeBuild("x"));
  release.delay(60'000, "/dl/" + kAsset);
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "curl -fsSL \"$0/install.sh\" | dash", release.base()};
  o.env = isolatedEnv(home.path());
  o.env["PATH"] = plainPath;
  Process installer(o);
  ASSERT_TRUE(installer.waitForOut("Downloading qz f00dfee"));
  ASSERT_TRUE(fs::exists(binDir()));
  ::kill(-installer.pid(), SIGINT);  // the terminal's Ctrl+C reaches the whole group
  auto r = installer.wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(fs::exists(home.path() + "/.local")) << "left behind";
}

TEST_F(Installer, SaysWhatIsMissingWithoutAFetcher) {
  Release release;
  release.publish("f00dfee", fakeBuild("x"));
  writeFile(tools.file("install.sh"), release.file("install.sh"));
  Env env = isolatedEnv(home.path());
  env["PATH"] = toolsWith({"sha256sum"});
  auto r = runWith({"dash", tools.file("install.sh")}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("neither curl nor wget is installed"));
  EXPECT_FALSE(fs::exists(home.path() + "/.local"));
}

// install.ps1's code with its strings and comments blanked out, so that what is left can be
// checked for balance; "" when a string or comment does not end.
std::optional<std::string> powershellCode(const std::string& text) {
  std::string code;
  size_t i = 0;
  auto ends = [&](std::string_view close) {
    size_t end = text.find(close, i);
    if (end == std::string::npos) return false;
    code += std::string(end + close.size() - i, ' ');
    i = end + close.size();
    return true;
  };
  while (i < text.size()) {
    char c = text[i];
    if (text.compare(i, 2, "<#") == 0) {
      if (!ends("#>")) return std::nullopt;
    } else if (c == '#') {
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      code += std::string(end - i, ' ');
      i = end;
    } else if (c == '\'') {
      // '' inside a single-quoted string is one quote.
      size_t j = i + 1;
      while (j < text.size() && !(text[j] == '\'' && (j + 1 >= text.size() || text[j + 1] != '\'')))
        j += text[j] == '\'' ? 2 : 1;
      if (j >= text.size()) return std::nullopt;
      code += "''";
      i = j + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '`' ? 2 : 1;
      if (j >= text.size()) return std::nullopt;
      code += "\"\"";
      i = j + 1;
    } else {
      code += c;
      ++i;
    }
  }
  return code;
}

// What piping install.ps1 into iex needs of it: plain ASCII, its URL filled in, balanced
// brackets, and no exit, which would close the user's PowerShell window.
TEST(InstallerForWindows, IsServedWithItsURLAndHasTheShapeIexNeeds) {
#ifndef DEVSERVICE_BIN
  GTEST_SKIP() << "devservice is not built";
#endif
  Release release;
  auto r = runWith({"curl", "-fsS", release.base() + "/install.ps1"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string script = r.out;
  EXPECT_EQ(script, release.file("install.ps1"));
  EXPECT_THAT(script, HasSubstr("$downloadUrl = '" + release.base() + "/dl'"));
  EXPECT_THAT(script, Not(HasSubstr("@QZ_DOWNLOAD_URL@")));
  EXPECT_THAT(script, HasSubstr("$asset = 'qz-windows-amd64.exe'"));
  EXPECT_THAT(script, HasSubstr("'Programs\\qz'"));
  for (unsigned char c : script) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
  }

  auto code = powershellCode(script);
  ASSERT_TRUE(code) << "a string or comment does not end";
  std::string open;
  for (char c : *code) {
    if (c == '(' || c == '{' || c == '[') open += c;
    if (c == ')' || c == '}' || c == ']') {
      ASSERT_FALSE(open.empty()) << "unopened " << c;
      ASSERT_EQ(open.back(), c == ')' ? '(' : c == '}' ? '{' : '[');
      open.pop_back();
    }
  }
  EXPECT_EQ(open, "");
  EXPECT_EQ(code->find("exit"), std::string::npos);
  EXPECT_EQ(code->find("param("), std::string::npos);

  // The same check finds what it is for.
  EXPECT_FALSE(powershellCode("Write-Host 'unended"));
  EXPECT_EQ(*powershellCode("f '{' \"}\" # ]\n{ }"), "f '' \"\"    \n{ }");
}

// The release step refuses a URL that would change what the scripts say.
TEST(InstallerForWindows, ReleaseStepRefusesAnUnusableURL) {
  TempDir dist;
  for (std::string url :
       {"ftp://host/dl", "https://host/dl'; rm -rf ~; '", "https://h/d&x", "https://h/d|x"}) {
    auto r = runWith(
        {"bash", std::string(QZ_SOURCE_DIR) + "/scripts/release-installers.sh", dist.path()},
        {{"QZ_DOWNLOAD_URL", url}});
    EXPECT_EQ(r.exitCode, 2) << url;
    EXPECT_THAT(r.err, HasSubstr("unusable download URL")) << url;
  }
  EXPECT_TRUE(namesIn(dist.path()).empty());
}

}  // namespace
}  // namespace qz::testing
