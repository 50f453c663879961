// The entry point as users meet it: bytes on the right stream, the right exit status.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

ProcessResult runQz(std::vector<std::string> args) {
  TempDir home;
  ProcessOptions opts;
  opts.argv = {QZ_BIN};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = isolatedEnv(home.path());
  return run(opts);
}

TEST(Cli, UsageVersionAndUnknownCommands) {
  const std::string usage = usageText("qz");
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
      {{"Login"}, 2, usage, "qz: unknown command \"Login\"\n\n"},
      {{"HELP"}, 2, usage, "qz: unknown command \"HELP\"\n\n"},
      {{"-help"}, 2, usage, "qz: unknown command \"-help\"\n\n"},
      {{"bogus\x1bword"}, 2, usage, "qz: unknown command \"bogus\\x1bword\"\n\n"},
      {{"say\"hi\""}, 2, usage, "qz: unknown command \"say\\\"hi\\\"\"\n\n"},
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
