// qz.exe on a Windows set to another language than English, under wine: its manifest makes
// UTF-8 the process code page, so the environment reaches the narrow-character C runtime as
// UTF-8, and the system's messages in the user's language come out as UTF-8 too.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;

TEST(WindowsLanguage, FrenchSystemMessagesAndEnvironmentAsUtf8) {
  if (!underWine()) GTEST_SKIP() << "the process code page is a Windows setting";
  // wine takes the system's language from the C library's locale, which must exist: a
  // French one is compiled for the test.
  TempDir locales;
  ProcessOptions localedef;
  localedef.argv = {"/usr/bin/localedef",       "-i", "fr_FR", "-f", "UTF-8",
                    locales.file("fr_FR.UTF-8")};
  auto made = run(localedef, 120s);
  ASSERT_TRUE(fs::exists(locales.file("fr_FR.UTF-8/LC_MESSAGES"))) << made.err;
  TempDir home;
  ProcessOptions opts;
  opts.env = isolatedEnv(home.path());
  opts.env["LC_ALL"] = "fr_FR.UTF-8";
  opts.env["LOCPATH"] = locales.path();

  // A folder where the configuration file belongs: opening it is refused, and the system
  // says so in French.
  fs::create_directories(home.file("config/duskferry/config.json"));
  opts.argv = {qzBin(), "whoami"};
  auto r = run(opts, 60s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: open ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("config.json: Acc\xc3\xa8s refus\xc3\xa9\n")) << r.err;
  fs::remove(home.file("config/duskferry/config.json"));

  // A server named in the environment with a letter beyond ASCII keeps it.
  const std::string server =
      "http://127.0.0.1:" + std::to_string(unusedPort()) + "/d\xc3\xa9p\xc3\xb4t";
  opts.env["DUSKFERRY_SERVER"] = server;
  opts.argv = {qzBin(), "whoami", "--token", "t"};
  r = run(opts, 60s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(server + "/api/"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qz::testing
