// qz completion: the scripts loaded into bash, zsh and fish, each completing through its own
// machinery, with endpoint names from devservice; the PowerShell script's form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "api.hpp"
#include "commands.hpp"
#include "support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using Words = std::set<std::string>;

constexpr const char* kToken = "completion-test-token";

// The binary is a parameter because the PowerShell test runs two builds and compares what they
// print. Home becomes the isolated environment's home, so qz reads the configuration a test put
// there.
ProcessResult runQz(const std::string& bin, const std::vector<std::string>& args,
                    const std::string& home) {
  ProcessOptions o;
  o.argv = {bin};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = isolatedEnv(home);
  return run(o);
}

// Collecting into a set drops order and repeats, since the shells may list the same candidates
// differently. Blank lines are skipped, so a shell that offers nothing gives an empty set, not a
// set holding "".
Words lines(const std::string& text) {
  Words out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// One-letter names get a single dash and longer ones two: "h" becomes "-h", "endpoint" becomes
// "--endpoint".
Words dashedFlags(const std::vector<FlagName>& flags) {
  Words out;
  for (const auto& f : flags) out.insert((f.name.size() == 1 ? "-" : "--") + f.name);
  return out;
}

// The shell's path from PATH; empty when it is not installed.
std::string onPath(const std::string& program) {
  // A missing PATH must become "" first, because building a string from a null pointer is
  // undefined.
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry is passed over; joined with "/" it would look in the root directory.
    if (!dir.empty() && std::filesystem::exists(dir + "/" + program)) return dir + "/" + program;
  }
  return "";
}

// A home whose configuration is signed in to server.
void signIn(const TempDir& home, const std::string& server) {
  std::string dir = home.path() + "/config/duskferry";
  std::filesystem::create_directories(dir);
  // The token must be the one devservice is started with, or requests for endpoint names would not
  // be authorised.
  writeFile(dir + "/config.json",
            "{\"server\": \"" + server + "\", \"token\": \"" + kToken + "\"}\n");
}

class Completion : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running at all, so the tests need no checks of their own
  // for wine or devservice.
  void SetUp() override {
    if (underWine()) GTEST_SKIP() << "the shells complete the Linux build";
#ifndef DEVSERVICE_BIN
    GTEST_SKIP() << "devservice is not built";
#endif
  }

  // What shell offers on Tab at the end of line, qz being the build under test on PATH.
  Words complete(const std::string& shell, const std::string& line, const TempDir& home) {
    // The script comes fresh from the build under test on each call. Checks in this method are
    // EXPECT, since ASSERT returns without a value and so needs a void function.
    auto script = runQz(qzBin(), {"completion", shell}, home.path());
    EXPECT_EQ(script.exitCode, 0) << script.err;
    writeFile(work.file("qz." + shell), script.out);
    ProcessOptions o;
    o.argv = {onPath(shell)};
    EXPECT_NE(o.argv[0], "") << shell << " is not installed (scripts/setup.sh installs it)";
    // Each shell is told to leave out the user's startup files, whose own completions or settings
    // could change what is offered.
    if (shell == "bash") o.argv.push_back("--norc");
    if (shell == "zsh") o.argv.push_back("-f");
    if (shell == "fish") o.argv.push_back("--no-config");
    // The driver for each shell is picked by its extension and receives the script's path, then
    // the line to complete.
    o.argv.push_back(std::string(QZ_SOURCE_DIR) + "/tests/e2e/shells/complete." + shell);
    o.argv.push_back(work.file("qz." + shell));
    o.argv.push_back(line);
    o.env = isolatedEnv(home.path());
    const std::string& bin = qzBin();
    // The build's directory goes first, so looking up qz by name finds it ahead of an installed
    // copy.
    o.env["PATH"] = bin.substr(0, bin.find_last_of('/')) + ":" + std::getenv("PATH");
    // File names are completed relative to this directory, which is how "--body bo" finds
    // body.json and body.txt.
    o.cwd = work.path();
    auto r = run(o, 20s);
    EXPECT_EQ(r.exitCode, 0) << shell << " " << line << ": " << r.err;
    return lines(r.out);
  }

  // Shared by every complete() call in a test: it holds the generated scripts, overwritten each
  // time, and the files offered as names.
  TempDir work;
};

TEST_F(Completion, ShellsCompleteWordsFlagsAndValues) {
  DevService dev({"--control", "--token-for-tests", kToken, "--endpoint", "stripe-prod"});
  // A second endpoint is added at run time, so two names must be offered without a prefix and just
  // github_2 after "gi".
  HttpRequest add;
  add.method = "POST";
  add.url = dev.url() + "/_control/endpoints";
  add.body = R"({"name": "github_2"})";
  auto added = httpDo(HttpClient{std::chrono::seconds(10)}, add);
  ASSERT_TRUE(added && added->status == 200);
  TempDir home, away;
  signIn(home, dev.url());
  // This home is signed in too, but to a port where nothing listens, so the empty result comes
  // from the failed connection and not from a missing token.
  signIn(away, "http://127.0.0.1:" + std::to_string(unusedPort()));
  writeFile(work.file("body.json"), "{}");
  writeFile(work.file("body.txt"), "x");

  const Words listenFlags = dashedFlags(listenFlagNames());
  // Guards the expectation itself: an empty flag list would otherwise match a shell that completes
  // nothing.
  ASSERT_TRUE(listenFlags.contains("--endpoint") && listenFlags.contains("--skip-verify"));
  struct Case {
    std::string line;
    Words want;
    const TempDir* home;
  };
  const Case cases[] = {
      {"qz l", {"listen", "login", "logout"}, &home},
      {"qz re", {"replay", "request", "requests"}, &home},
      {"qz comp", {"completion"}, &home},
      {"qz listen --", listenFlags, &home},
      {"qz listen 3000 --endpoint ", {"stripe-prod", "github_2"}, &home},
      {"qz requests --endpoint gi", {"github_2"}, &home},
      {"qz listen --endpoint ", {}, &away},  // the service cannot be reached: nothing
      {"qz completion ", {"bash", "zsh", "fish", "powershell"}, &home},
      {"qz replay 7 --body bo", {"body.json", "body.txt"}, &home},
      // request's --body is a switch: flags follow it, not file names.
      {"qz request --", dashedFlags(requestFlagNames()), &home},
  };
  // Every line runs in every shell, 30 shell runs in all. The sets must be equal, so an extra
  // candidate fails just as a missing one does.
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(complete(shell, c.line, *c.home), c.want) << shell << ": " << c.line;
    }
  }
}

// Brackets, braces and parentheses close in order, outside quotes and comments.
bool balanced(const std::string& script) {
  // Used as a stack of the brackets still open. For "([)]" it holds "([" when ")" arrives; the top
  // is "[" and not "(", so the answer is false.
  std::string open;
  char quote = 0;
  bool comment = false;
  for (char ch : script) {
    if (comment) {
      comment = ch != '\n';
    } else if (quote) {
      // Only the same kind of quote ends a string. A doubled quote closes and reopens it at once,
      // which leaves the state right for PowerShell's '' escape.
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '#') {
      // Reached only outside quotes, so a # within a string does not hide the rest of its line.
      comment = true;
    } else if (ch == '(' || ch == '{' || ch == '[') {
      open += ch;
    } else if (ch == ')' || ch == '}' || ch == ']') {
      const char want = ch == ')' ? '(' : ch == '}' ? '{' : '[';
      if (open.empty() || open.back() != want) return false;
      open.pop_back();
    }
  }
  // A script may end inside a comment, but not inside a string or with a bracket open.
  return open.empty() && !quote;
}

// Words are a sorted set, so the script must list its entries in that order too. {"a", "b"} gives
// @('a', 'b'), and an empty set gives @().
std::string powershellList(const Words& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "'" : ", '") + w + "'";
  return "@(" + out + ")";
}

TEST(CompletionScript, PowerShellRegistersANativeCompleterForBothNames) {
  TempDir home;
  auto r = runQz(qzBin(), {"completion", "powershell"}, home.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& script = r.out;
  EXPECT_THAT(script, HasSubstr("\nRegister-ArgumentCompleter -Native -CommandName 'qz', "
                                "'qz.exe' -ScriptBlock {\n"
                                "    param($wordToComplete, $commandAst, $cursorPosition)\n"));
  EXPECT_THAT(script, HasSubstr("#   qz completion powershell | Out-String | Invoke-Expression\n"));
  // The quotes are part of each word looked for; without them 'request' would be found inside
  // 'requests'.
  for (auto word : {"'login'", "'logout'", "'whoami'", "'endpoints'", "'requests'", "'request'",
                    "'replay'", "'listen'", "'mcp'", "'upgrade'", "'completion'", "'version'"}) {
    EXPECT_THAT(script, HasSubstr(word)) << word;
  }
  EXPECT_THAT(script, HasSubstr("$shells = @('bash', 'zsh', 'fish', 'powershell')\n"));
  // listen's flags as its flag set declares them, and those that take a value.
  Words valued;
  for (const auto& f : listenFlagNames()) {
    // These names stay without dashes, unlike the full flag list checked first, so the two
    // 'listen' entries cannot be mistaken for each other.
    if (f.takesValue) valued.insert(f.name);
  }
  EXPECT_THAT(script,
              HasSubstr("        'listen' = " + powershellList(dashedFlags(listenFlagNames()))));
  // The closing parenthesis is part of the match, so a flag added to the script's list alone fails
  // as well.
  EXPECT_THAT(script, HasSubstr("        'listen' = " + powershellList(valued)));
  EXPECT_THAT(script, HasSubstr("'endpoints --json'"));
  EXPECT_THAT(script, HasSubstr("WaitForExit(1000)"));
  EXPECT_TRUE(balanced(script));

  // The Windows build prints the same script as the Linux one.
  if (underWine()) {
    TempDir linuxHome;
    // QZ_BIN is the Linux build even when qzBin() gives the Windows one.
    auto native = runQz(QZ_BIN, {"completion", "powershell"}, linuxHome.path());
    EXPECT_EQ(script, native.out);
  }
}

TEST(CompletionScript, HelpAndMistakes) {
  if (underWine()) GTEST_SKIP() << "the same code as the Linux build's; seen there";
  TempDir home;
  auto help = runQz(qzBin(), {"completion", "-h"}, home.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: qz completion bash|zsh|fish|powershell\n"));
  for (auto line : {"~/.bashrc                   source <(qz completion bash)",
                    "$PROFILE                    qz completion powershell | Out-String | "
                    "Invoke-Expression"}) {
    EXPECT_THAT(help.out, HasSubstr(line));
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No shell and two shells get the same usage error. Standard output must stay empty in each
  // case, because users feed it straight to their shell.
  const Case cases[] = {
      {{"completion"}, "error: usage: qz completion bash|zsh|fish|powershell\n"},
      {{"completion", "bash", "zsh"}, "error: usage: qz completion bash|zsh|fish|powershell\n"},
      {{"completion", "tcsh"},
       "error: \"tcsh\" is not a shell qz completes: give bash, zsh, fish or powershell\n"},
      {{"completion", "--bogus", "bash"},
       "error: flag provided but not defined: -bogus\n"
       "usage: qz completion bash|zsh|fish|powershell\n"},
  };
  for (const auto& c : cases) {
    auto r = runQz(qzBin(), c.args, home.path());
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qz::testing
