// The entry point as users meet it: bytes on the right stream, the right exit status.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

ProcessResult runQz(std::vector<std::string> args) {
  TempDir home;
  ProcessOptions opts;
  opts.argv = {qzBin()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = isolatedEnv(home.path());
  return run(opts);
}

// Named as invoked: "qz", or "qz.exe" for the Windows build.
TEST(Cli, UsageVersionAndUnknownCommands) {
  const std::string program = programName(qzBin());
  const std::string usage = usageText(program);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h", "extra", "--words"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version", "--anything"}, 0, std::string("duskferry ") + buildVersion + "\n", ""},
      {{"-v"}, 0, std::string("duskferry ") + buildVersion + "\n", ""},
      {{"--version"}, 0, std::string("duskferry ") + buildVersion + "\n", ""},
      {{"Login"}, 2, usage, program + ": unknown command \"Login\"\n\n"},
      {{"HELP"}, 2, usage, program + ": unknown command \"HELP\"\n\n"},
      {{"-help"}, 2, usage, program + ": unknown command \"-help\"\n\n"},
      {{"bogus\x1bword"}, 2, usage, program + ": unknown command \"bogus\\x1bword\"\n\n"},
      {{"say\"hi\""}, 2, usage, program + ": unknown command \"say\\\"hi\\\"\"\n\n"},
      // Arguments arrive as UTF-8 whatever the console's code page.
      {{"w\xc3\xb6rld\xe2\x9c\x93"},
       2,
       usage,
       program + ": unknown command \"w\xc3\xb6rld\xe2\x9c\x93\"\n\n"},
  };
  for (const auto& c : cases) {
    auto r = runQz(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.exit) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Cli, UsageTextNamesTheProgramAsInvoked) {
  const std::string usage = usageText("qz.exe");
  EXPECT_EQ(usage.substr(0, usage.find('\n')),
            "duskferry forwards webhooks from your duskferry URL to localhost.");
  EXPECT_NE(usage.find("  qz.exe listen <port> [flags]         Forward requests"),
            std::string::npos);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 23);
  EXPECT_EQ(programName("C:\\tools\\qz.exe"), "qz.exe");
  EXPECT_EQ(programName("/usr/local/bin/qz"), "qz");
}

}  // namespace
}  // namespace qz::testing

namespace qz::testing {
namespace {

// The "error: " prefix follows standard output's terminal state, also on standard error.
TEST(Cli, ErrorPrefixColourFollowsStandardOutput) {
  TempDir home;
  const std::string server = "http://127.0.0.1:" + std::to_string(unusedPort());
  struct Case {
    const char* name;
    bool stdoutPty, stderrPty;
    std::optional<std::string> noColor;
    bool coloured;
  };
  const Case cases[] = {
      {"stdout terminal", true, false, std::nullopt, true},
      {"stdout terminal, NO_COLOR empty", true, false, "", true},
      {"stdout terminal, NO_COLOR set", true, false, "1", false},
      {"stdout file, stderr terminal", false, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.argv = {qzBin(), "whoami", "--server", server};
    opts.env = isolatedEnv(home.path());
    opts.env["NO_COLOR"] = c.noColor;
    opts.stdoutPty = c.stdoutPty;
    opts.stderrPty = c.stderrPty;
    if (!c.stdoutPty) opts.stdoutFile = home.file("out.txt");
    auto r = run(opts);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    // With stderr on the pty its text arrives in err; with stdout on the pty, in err too
    // (stderr is then a pipe).
    const std::string text = fromTerminal(r.err);
    const std::string prefix =
        c.coloured ? "\x1b[31merror: \x1b[0mcan't reach " : "error: can't reach ";
    EXPECT_EQ(text.find(prefix), 0u) << c.name << ": " << text;
  }
}

TEST(Cli, BrokenConfigurationFailsEveryCommand) {
  TempDir home;
  const std::string dir = home.path() + "/config/duskferry";
  std::filesystem::create_directories(dir);
  for (const std::string content : {"[1,2]", "{\"server\": ", "{\"token\": 7}"}) {
    writeFile(dir + "/config.json", content);
    ProcessOptions opts;
    opts.argv = {qzBin(), "whoami", "--server", "http://127.0.0.1:1", "--token", "t"};
    opts.env = isolatedEnv(home.path());
    auto r = run(opts);
    EXPECT_EQ(r.exitCode, 1) << content;
    EXPECT_EQ(r.out, "") << content;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.err.find("can't reach"), std::string::npos) << "nothing is sent: " << r.err;
  }
  std::filesystem::remove(dir + "/config.json");
  std::filesystem::create_directories(dir + "/config.json");
  ProcessOptions opts;
  opts.argv = {qzBin(), "whoami"};
  opts.env = isolatedEnv(home.path());
  auto r = run(opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qz::testing

namespace qz::testing {
namespace {

TEST(Cli, DoubleClickNoteNamesTheCommandToRun) {
  const std::string note = doubleClickNote("qz-windows-amd64.exe");
  EXPECT_TRUE(note.starts_with("This is qz-windows-amd64, duskferry's command-line tool.")) << note;
  EXPECT_NE(note.find("\n  .\\qz-windows-amd64 help\n"), std::string::npos) << note;
  EXPECT_TRUE(note.ends_with("Press any key to close this window.\n")) << note;
}

// Run from a terminal without arguments, qz prints its usage and ends: the note and the wait
// for a key are for a console window that Explorer opened for qz alone (under wine, a
// terminal's console also serves qz alone).
TEST(Cli, NoArgumentsOnATerminalPrintTheUsage) {
  TempDir home;
  ProcessOptions opts;
  opts.argv = {qzBin()};
  opts.env = isolatedEnv(home.path());
  opts.stdoutPty = true;
  opts.stderrPty = true;
  auto r = run(opts);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(fromTerminal(r.out).find("Usage:\n"), std::string::npos) << r.out;
  EXPECT_EQ(fromTerminal(r.out).find("Press any key"), std::string::npos) << r.out;
}

// What only another Windows process can set up, through the test helper under wine.
class WindowsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "Windows consoles and pipes";
  }
  ProcessOptions helper(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.argv = {windowsTestHelper()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = isolatedEnv(home.path());
    return opts;
  }
  TempDir home;
  const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort());
};

// Git Bash and MSYS terminals (mintty) give programs a named pipe, not a console: recognised
// by its name, it is a terminal, with colour.
TEST_F(WindowsConsole, MsysTerminalPipeIsATerminal) {
  struct Case {
    const char* pipe;
    bool terminal;
  };
  const Case cases[] = {
      {"msys-1888ae32e00d56aa-pty0-to-master", true},
      {"cygwin-e022582115c10879-pty3-to-master", true},
      {"msys-1888ae32e00d56aa-pty0-from-master-nat", true},
      {"qz-test-plain-pipe", false},
      {"msys-1888ae32e00d56aa-tty0-to-master", false},
  };
  for (const auto& c : cases) {
    auto r = run(helper({"pipe", c.pipe, hostPath(qzBin()), "whoami", "--server", refused}));
    EXPECT_EQ(r.exitCode, 1) << c.pipe << r.err;
    const std::string prefix = c.terminal ? "\x1b[31merror: \x1b[0m" : "error: can't reach";
    EXPECT_TRUE(r.out.starts_with(prefix)) << c.pipe << ": " << r.out;
  }
}

// Escape sequences switched on for colour are switched off again when qz ends: the console
// is the shell's.
TEST_F(WindowsConsole, ConsoleModeIsRestoredAtExit) {
  auto opts = helper({"console-mode", hostPath(qzBin()), "whoami", "--server", refused});
  opts.stdoutPty = true;
  opts.stderrPty = true;
  auto r = run(opts);
  const std::string out = fromTerminal(r.out);
  EXPECT_NE(out.find("before:0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[31merror"), std::string::npos) << out;
  EXPECT_NE(out.find("after:0\n"), std::string::npos) << out << r.err;
}

}  // namespace
}  // namespace qz::testing
