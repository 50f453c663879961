#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "test_platform.hpp"
#include "version.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Points the configuration home at a fresh directory and clears the settings' variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name beyond ASCII, as a user's profile folder may have.
    home_ = fs::temp_directory_path() /
            testing::utf8Path("qz-config-j\xc3\xb6rg-\xe2\x9c\x93-" +
                              std::to_string(testing::processId()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    testing::setEnv(testing::configHomeVariable, testing::utf8String(home_));
    testing::unsetEnv("DUSKFERRY_SERVER");
    testing::unsetEnv("DUSKFERRY_TOKEN");
  }
  void TearDown() override {
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(home_);
    testing::unsetEnv("DUSKFERRY_SERVER");
    testing::unsetEnv("DUSKFERRY_TOKEN");
  }
  fs::path file() const { return home_ / "duskferry" / "config.json"; }
  void writeConfig(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  // The names in the configuration's folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      out.insert(testing::utf8String(e.path().filename()));
    }
    return out;
  }
  std::string readConfig() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Resolves as a command would after its flags were parsed.
  Result<Config> resolveWith(const std::string& serverFlag, const std::string& tokenFlag,
                             Common& c) {
    FlagSet flags("test", FlagSet::OnError::returnError);
    c.registerFlags(flags);
    std::vector<std::string> args;
    if (!serverFlag.empty()) args.push_back("--server=" + serverFlag);
    if (!tokenFlag.empty()) args.push_back("--token=" + tokenFlag);
    if (auto p = parse(flags, args); !p) return std::unexpected(p.error());
    return c.resolve();
  }

  fs::path home_;
};

TEST_F(ConfigTest, ResolvePrecedence) {
  struct Case {
    const char* name;
    std::string file;  // config file content ("" = no file)
    std::string serverFlag, tokenFlag;
    std::optional<std::string> envServer, envToken;
    std::string wantServer, wantToken;
  };
  const std::string stored = R"({"server":"https://a.example","token":"tA","email":"me@x"})";
  const Case cases[] = {
      {"defaults", "", "", "", {}, {}, defaultServer, ""},
      {"file", stored, "", "", {}, {}, "https://a.example", "tA"},
      {"env beats file, token stays home",
       stored,
       "",
       "",
       "https://b.example",
       {},
       "https://b.example",
       ""},
      {"flag beats env",
       stored,
       "https://c.example",
       "",
       "https://b.example",
       {},
       "https://c.example",
       ""},
      {"flag naming the stored server keeps its token",
       stored,
       "https://a.example/",
       "",
       {},
       {},
       "https://a.example",
       "tA"},
      {"env token with any server",
       stored,
       "https://c.example",
       "",
       {},
       "tEnv",
       "https://c.example",
       "tEnv"},
      {"token flag beats env", stored, "", "tFlag", {}, "tEnv", "https://a.example", "tFlag"},
      {"empty env counts as unset", stored, "", "", "", "", "https://a.example", "tA"},
      {"all trailing slashes go", "", "http://h//", "", {}, {}, "http://h", ""},
      {"hand-edited server with slash never gets its token",
       R"({"server":"https://a.example/","token":"tA"})",
       "",
       "",
       {},
       {},
       "https://a.example",
       ""},
      {"token without server is never sent",
       R"({"token":"tA"})",
       "",
       "",
       {},
       {},
       defaultServer,
       ""},
      {"keys match without case, others ignored",
       R"({"SERVER":"https://a.example","Token":"tA","extra":[1]})",
       "",
       "",
       {},
       {},
       "https://a.example",
       "tA"},
      {"empty object", "{}", "", "", {}, {}, defaultServer, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ / "duskferry");
    if (!c.file.empty()) writeConfig(c.file);
    if (c.envServer)
      testing::setEnv("DUSKFERRY_SERVER", *c.envServer);
    else
      testing::unsetEnv("DUSKFERRY_SERVER");
    if (c.envToken)
      testing::setEnv("DUSKFERRY_TOKEN", *c.envToken);
    else
      testing::unsetEnv("DUSKFERRY_TOKEN");
    Common common;
    auto loaded = resolveWith(c.serverFlag, c.tokenFlag, common);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().msg;
    EXPECT_EQ(common.server, c.wantServer) << c.name;
    EXPECT_EQ(common.token, c.wantToken) << c.name;
  }
}

TEST_F(ConfigTest, ResolveSaysWhereEachSettingCameFrom) {
  struct Case {
    const char* name;
    std::string serverFlag, tokenFlag;
    std::optional<std::string> envServer, envToken;
    std::string wantServerFrom, wantTokenFrom;
  };
  const Case cases[] = {
      {"stored", "", "", {}, {}, "the configuration file", "the configuration file"},
      {"flags", "https://a.example", "tFlag", {}, {}, "--server", "--token"},
      {"variables", "", "", "https://b.example", "tEnv", "DUSKFERRY_SERVER", "DUSKFERRY_TOKEN"},
      {"another server: no token", "https://c.example", "", {}, {}, "--server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(R"({"server":"https://a.example","token":"tA"})");
    if (c.envServer) testing::setEnv("DUSKFERRY_SERVER", *c.envServer);
    if (c.envToken) testing::setEnv("DUSKFERRY_TOKEN", *c.envToken);
    Common common;
    ASSERT_TRUE(resolveWith(c.serverFlag, c.tokenFlag, common));
    EXPECT_EQ(common.serverFrom, c.wantServerFrom);
    EXPECT_EQ(common.tokenFrom, c.wantTokenFrom);
    testing::unsetEnv("DUSKFERRY_SERVER");
    testing::unsetEnv("DUSKFERRY_TOKEN");
  }
  fs::remove(file());
  Common builtIn;
  ASSERT_TRUE(resolveWith("", "", builtIn));
  EXPECT_EQ(builtIn.serverFrom, "built-in");
  EXPECT_EQ(builtIn.tokenFrom, "");
}

TEST_F(ConfigTest, BadFilesFailEveryCommand) {
  for (const std::string text : {"[1,2]", "{\"server\":", "", "{\"token\": 5}"}) {
    writeConfig(text);
    Common c;
    auto r = resolveWith("https://flag.example", "tok", c);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().msg.empty()) << text;
    EXPECT_FALSE(r.error().isAuth());
  }
  // A directory where the file should be.
  fs::remove_all(home_ / "duskferry");
  fs::create_directories(file());
  Common c;
  EXPECT_FALSE(resolveWith("", "", c));
}

TEST_F(ConfigTest, SaveWritesOwnerOnlyFileInFieldOrder) {
  ASSERT_TRUE(saveConfig(Config{"https://a.example", "t<&>", "me@x"}));
  EXPECT_EQ(readConfig(),
            "{\n  \"server\": \"https://a.example\",\n  \"token\": \"t\\u003c\\u0026\\u003e\",\n"
            "  \"email\": \"me@x\"\n}");
  if (testing::posixFileModes) {
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);
  }
  EXPECT_EQ(names(), std::set<std::string>{"config.json"});  // no temporary file left

  ASSERT_TRUE(saveConfig(Config{"https://a.example", "", ""}));
  EXPECT_EQ(readConfig(), "{\n  \"server\": \"https://a.example\"\n}");
  ASSERT_TRUE(saveConfig(Config{}));
  EXPECT_EQ(readConfig(), "{}");
  auto back = loadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Server, "");
}

TEST_F(ConfigTest, SaveRemovesTemporaryFilesOnlyOnceTheyAreOld) {
  fs::create_directories(file().parent_path());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"config.json.tmp", "config.json.tmp-123", "config.json.tmp-456",
                           "other.tmp-1", "config.json.tmp-789"}) {
    std::ofstream(file().parent_path() / name) << "{\"tok";
  }
  // A killed save's files and an older version's are old; the last is a save under way.
  for (const char* name :
       {"config.json.tmp", "config.json.tmp-123", "config.json.tmp-456", "other.tmp-1"}) {
    fs::last_write_time(file().parent_path() / name, old);
  }
  ASSERT_TRUE(saveConfig(Config{"https://a.example", "t", "e"}));
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "config.json.tmp-789", "other.tmp-1"}));
  EXPECT_EQ(loadConfig()->Token, "t");
}

TEST_F(ConfigTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(home_ / "duskferry") << "a file where the directory belongs";
  auto st = saveConfig(Config{"https://a.example", "t", "e"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("duskferry"), std::string::npos) << st.error().msg;
}

TEST_F(ConfigTest, MissingFileIsEmptyAndNoHomeMeansNoFile) {
  auto c = loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token, "");
  testing::unsetEnv(testing::configHomeVariable);
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  testing::unsetEnv("HOME");
  EXPECT_TRUE(loadConfig());
  auto written = saveConfig(Config{});
  ASSERT_FALSE(written);
  if (!testing::posixFileModes) {
    EXPECT_EQ(written.error().msg, "%AppData% is not defined");
  }
  if (!saved.empty()) testing::setEnv("HOME", saved);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

TEST(CheckServer, OnlyHttpAddressesWithAHostAndNeverAPasswordShown) {
  for (const char* ok : {"https://duskferry.com", "http://127.0.0.1:8080", "HTTPS://[::1]:9/base",
                         "http://alice:secret@host:1"}) {
    EXPECT_TRUE(checkServer(ok, "--server")) << ok;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"alice:secret@127.0.0.1:8080", nullptr},
      {"http:/alice:secret@127.0.0.1:8080", nullptr},
      {"//alice:secret@127.0.0.1", nullptr},
      {"http://alice:secret@127.0.0.1:1 x", nullptr},
      {"http://alice:secret@", nullptr},
      {"ftp://host", "\"ftp://host\""},
      {"http://", "\"http://\""},
      {"http://:8080", "\"http://:8080\""},
      {"localhost:3000", "\"localhost:3000\""},
      {"", "\"\""},  // what "///" is once its trailing slashes go
  };
  for (const auto& [server, shown] : refused) {
    auto st = checkServer(server, "--server");
    ASSERT_FALSE(st) << server;
    EXPECT_THAT(st.error().msg, ::testing::StartsWith("the server URL from --server is not an "
                                                      "http:// or https:// address"));
    EXPECT_THAT(st.error().msg, ::testing::Not(::testing::HasSubstr("secret"))) << server;
    if (shown) {
      EXPECT_THAT(st.error().msg, ::testing::HasSubstr(shown));
    }
  }
}

}  // namespace
}  // namespace qz
