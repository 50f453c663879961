/*
 * Checks the parser's results, messages and usage text by running whole word lists through it. The
 * table tests build a CommandFlags for each case, whose flag set returns errors instead of exiting
 * and appends what it writes to a string. A good case must give the expected state text and write
 * nothing; a bad one must give the expected message, followed in the captured text by the usage.
 * Exit statuses need child processes, so they are tested apart, as is the list of declared flags.
 */
#include "flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz {
namespace {

// Puts the words on one line for comparing and for failure messages. Empty words stay visible by
// their comma: {"", "x"} gives "[,x]".
std::string joined(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + words[i];
  return out + "]";
}

// A command's flag set in returnError mode with everything it writes captured.
struct CommandFlags {
  FlagSet set{"cmd", FlagSet::OnError::returnError};
  std::string output;
  std::string server, token, method, body;
  bool json = false, x = false;
  int limit = 0;
  int64_t before = 0;
  std::vector<std::string> headers;

  CommandFlags() {
    // The callback holds this and the flags below hold the addresses of members, so the object
    // must stay where it is; FlagSet cannot be copied, which keeps the whole struct from being
    // copied or moved.
    set.setOutput([this](std::string_view text) { output += text; });
    set.stringFlag(&server, "server", "", "server URL");
    set.stringFlag(&token, "token", "", "API token");
    set.boolFlag(&json, "json", false, "print JSON");
    set.boolFlag(&x, "x", false, "a one-letter switch");
    set.intFlag(&limit, "limit", 20, "how many");
    set.int64Flag(&before, "before", 0, "older than this id");
    set.stringFlag(&method, "method", "GET", "HTTP method");
    set.stringFlag(&body, "body", "", "body file, or - for standard input");
    set.listFlag(&headers, "H", "extra header");
  }

  // Every variable that differs from its default, then the positionals.
  std::string state(const std::vector<std::string>& positionals) const {
    std::string out;
    if (!server.empty()) out += "server=" + server + " ";
    if (json) out += "json ";
    if (x) out += "x ";
    if (limit != 20) out += "limit=" + std::to_string(limit) + " ";
    if (before != 0) out += "before=" + std::to_string(before) + " ";
    // Comparing with the default rather than with an empty string lets "-method=" show up as
    // "method= ".
    if (method != "GET") out += "method=" + method + " ";
    if (!body.empty()) out += "body=" + body + " ";
    if (!headers.empty()) out += "H=" + joined(headers) + " ";
    return out + "pos=" + joined(positionals);
  }
};

struct Case {
  std::vector<std::string> args;
  // The state text in ParsesForms, the error message in ErrorMessagesAreFollowedByUsage.
  std::string want;
};

TEST(Flags, ParsesForms) {
  // {"-json", "-json=0"} sets true first, since false alone would equal the default. In {"a",
  // "-limit", "3", "b", "--", "-c", "-x", "d"} the first round stops at a, the second reads limit
  // 3 and stops at b, the third consumes "--" and leaves -c as a positional, and the fourth reads
  // -x as a flag again and stops at d. "017" is octal: 1 * 8 + 7 = 15.
  const Case cases[] = {
      {{}, "pos=[]"},
      // one or two dashes, value attached or following
      {{"-json"}, "json pos=[]"},
      {{"--json"}, "json pos=[]"},
      {{"-limit", "5"}, "limit=5 pos=[]"},
      {{"--limit=5"}, "limit=5 pos=[]"},
      {{"-method=PATCH"}, "method=PATCH pos=[]"},
      {{"--server", "http://a/?q=1"}, "server=http://a/?q=1 pos=[]"},
      {{"-body=a=b"}, "body=a=b pos=[]"},
      {{"-method="}, "method= pos=[]"},
      // the next word is the value even when it looks like a flag
      {{"--body", "-"}, "body=- pos=[]"},
      {{"--body", "--json"}, "body=--json pos=[]"},
      // booleans
      {{"-json=1"}, "json pos=[]"},
      {{"-json=t"}, "json pos=[]"},
      {{"-json=T"}, "json pos=[]"},
      {{"-json=TRUE"}, "json pos=[]"},
      {{"-json=true"}, "json pos=[]"},
      {{"-json=True"}, "json pos=[]"},
      {{"-json", "-json=0"}, "pos=[]"},
      {{"-json", "-json=f"}, "pos=[]"},
      {{"-json", "-json=F"}, "pos=[]"},
      {{"-json", "-json=FALSE"}, "pos=[]"},
      {{"-json", "-json=false"}, "pos=[]"},
      {{"-json", "-json=False"}, "pos=[]"},
      {{"-x", "false"}, "x pos=[false]"},
      // integers with base prefixes, signs and digit separators
      {{"-limit=0x1F"}, "limit=31 pos=[]"},
      {{"-limit=0X1f"}, "limit=31 pos=[]"},
      {{"-limit=0o17"}, "limit=15 pos=[]"},
      {{"-limit=0O17"}, "limit=15 pos=[]"},
      {{"-limit=017"}, "limit=15 pos=[]"},
      {{"-limit=0b101"}, "limit=5 pos=[]"},
      {{"-limit=0B101"}, "limit=5 pos=[]"},
      {{"-limit=0"}, "limit=0 pos=[]"},
      {{"-limit=-0"}, "limit=0 pos=[]"},
      {{"-limit=+7"}, "limit=7 pos=[]"},
      {{"-limit", "-7"}, "limit=-7 pos=[]"},
      {{"-limit=-0x10"}, "limit=-16 pos=[]"},
      {{"-limit=1_000"}, "limit=1000 pos=[]"},
      {{"-limit=0x_1f"}, "limit=31 pos=[]"},
      {{"-limit=0_7"}, "limit=7 pos=[]"},
      {{"-limit=2147483647"}, "limit=2147483647 pos=[]"},
      {{"-limit=-2147483648"}, "limit=-2147483648 pos=[]"},
      {{"-before=9223372036854775807"}, "before=9223372036854775807 pos=[]"},
      {{"-before=-9223372036854775808"}, "before=-9223372036854775808 pos=[]"},
      {{"-before=0x7fffffffffffffff"}, "before=9223372036854775807 pos=[]"},
      // repetition: the last value wins, list flags collect
      {{"-method", "POST", "--method=PUT"}, "method=PUT pos=[]"},
      {{"-limit=1", "-limit=2"}, "limit=2 pos=[]"},
      {{"-H", "A: 1", "--H=B: 2", "-H", "A: 1"}, "H=[A: 1,B: 2,A: 1] pos=[]"},
      // end of flags, lone dash, interleaving
      {{"--"}, "pos=[]"},
      {{"-"}, "pos=[-]"},
      {{"-", "-json"}, "json pos=[-]"},
      {{"42", "--json"}, "json pos=[42]"},
      {{"--json", "42"}, "json pos=[42]"},
      {{"--", "42", "--json"}, "json pos=[42]"},
      {{"--", "--json", "-x"}, "x pos=[--json]"},
      {{"--", "--"}, "pos=[--]"},
      {{"a", "-limit", "3", "b", "--", "-c", "-x", "d"}, "x limit=3 pos=[a,b,-c,d]"},
      {{"-json", "", "x"}, "json pos=[,x]"},
  };
  for (const auto& c : cases) {
    // New for each case, because variables, collected headers and output would carry over.
    CommandFlags f;
    auto positionals = parse(f.set, c.args);
    // Ends the test on failure, since the next check reads the value. The streamed text is
    // evaluated only then, so error() is not called on a good result.
    ASSERT_TRUE(positionals) << joined(c.args) << ": " << positionals.error().msg;
    EXPECT_EQ(f.state(*positionals), c.want) << joined(c.args);
    EXPECT_EQ(f.output, "") << joined(c.args);
  }
}

TEST(Flags, SetStopsAtFirstPositionalAndAfterDoubleDash) {
  CommandFlags f;
  // Calls the method, not the free parse function, so that the stop at the first positional can be
  // seen.
  ASSERT_TRUE(f.set.parse({"-json", "a", "-x"}));
  EXPECT_THAT(f.set.rest(), testing::ElementsAre("a", "-x"));
  EXPECT_FALSE(f.x);
  // The same set is parsed again: rest is replaced, not extended.
  ASSERT_TRUE(f.set.parse({"--", "-x"}));
  EXPECT_THAT(f.set.rest(), testing::ElementsAre("-x"));
  ASSERT_TRUE(f.set.parse({"-x"}));
  EXPECT_TRUE(f.set.rest().empty());
}

TEST(Flags, ErrorMessagesAreFollowedByUsage) {
  // An unknown flag is reported with one dash and without its value, so "--bogus=1" becomes
  // -bogus. "08" fails because the leading 0 makes it octal. The range rows fail in two places:
  // 2147483648 fits 64 bits and is refused by the limit of int, while 99999999999999999999 and
  // 0x10000000000000000 (2 to the 64th) already overflow while the digits are read.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Json"}, "flag provided but not defined: -Json"},
      {{"42", "--json", "--nope"}, "flag provided but not defined: -nope"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=json"}, "bad flag syntax: --=json"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-json", "--method"}, "flag needs an argument: -method"},
      {{"-H"}, "flag needs an argument: -H"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"-x=tRuE"}, "invalid boolean value \"tRuE\" for -x: parse error"},
      {{"-limit=abc"}, "invalid value \"abc\" for flag -limit: parse error"},
      {{"-limit="}, "invalid value \"\" for flag -limit: parse error"},
      {{"-limit", "08"}, "invalid value \"08\" for flag -limit: parse error"},
      {{"-limit", "0x"}, "invalid value \"0x\" for flag -limit: parse error"},
      {{"-limit", "0b2"}, "invalid value \"0b2\" for flag -limit: parse error"},
      {{"-limit", "1.5"}, "invalid value \"1.5\" for flag -limit: parse error"},
      {{"-limit", " 1"}, "invalid value \" 1\" for flag -limit: parse error"},
      {{"-limit", "+-1"}, "invalid value \"+-1\" for flag -limit: parse error"},
      {{"-limit", "-"}, "invalid value \"-\" for flag -limit: parse error"},
      {{"-limit", "_1"}, "invalid value \"_1\" for flag -limit: parse error"},
      {{"-limit", "1_"}, "invalid value \"1_\" for flag -limit: parse error"},
      {{"-limit", "1__0"}, "invalid value \"1__0\" for flag -limit: parse error"},
      {{"-limit", "0x_"}, "invalid value \"0x_\" for flag -limit: parse error"},
      {{"-limit", "a\"b\x1b"}, "invalid value \"a\\\"b\\x1b\" for flag -limit: parse error"},
      {{"-limit", "2147483648"},
       "invalid value \"2147483648\" for flag -limit: value out of range"},
      {{"-limit", "-2147483649"},
       "invalid value \"-2147483649\" for flag -limit: value out of range"},
      {{"-limit", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"-before", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -before: value out of range"},
      {{"-before", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -before: value out of range"},
      {{"-before", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -before: value out of range"},
  };
  for (const auto& c : cases) {
    CommandFlags f;
    auto positionals = parse(f.set, c.args);
    ASSERT_FALSE(positionals) << joined(c.args);
    EXPECT_EQ(positionals.error().msg, c.want) << joined(c.args);
    // usage is built from the declarations alone, so asking again after the failure gives the text
    // that was written, even when flags before the bad one have changed variables.
    EXPECT_EQ(f.output, c.want + "\n" + f.set.usage()) << joined(c.args);
  }
  // Flags that do not go together are reported the same way.
  CommandFlags f;
  auto st = f.set.usageError("--a needs --b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "--a needs --b");
  EXPECT_EQ(f.output, "--a needs --b\n" + f.set.usage());
}

TEST(Flags, HelpFormsPrintUsageOnly) {
  // A value on a help word is ignored: "--help=no" still prints the usage, because the name is
  // compared after the '=' part is cut off.
  for (std::string word : {"-h", "-help", "--h", "--help", "-h=1", "--help=no"}) {
    CommandFlags f;
    // -json before the help word is accepted silently, and -bogus after it is not reached, so no
    // message about it appears.
    auto positionals = parse(f.set, {"-json", word, "-bogus"});
    ASSERT_FALSE(positionals) << word;
    EXPECT_EQ(positionals.error().msg, "flag: help requested") << word;
    EXPECT_EQ(f.output, f.set.usage()) << word;
  }
}

TEST(Flags, DeclaredFlagNamedHIsNotHelp) {
  FlagSet set("cmd", FlagSet::OnError::returnError);
  std::string output;
  set.setOutput([&](std::string_view text) { output += text; });
  bool h = false;
  set.boolFlag(&h, "h", false, "human-readable");
  auto positionals = parse(set, {"-h", "a"});
  ASSERT_TRUE(positionals);
  EXPECT_TRUE(h);
  EXPECT_THAT(*positionals, testing::ElementsAre("a"));
  // help itself is not declared here, so it still asks for the usage. The earlier parse wrote
  // nothing, so the output is exactly one usage text.
  EXPECT_FALSE(parse(set, {"--help"}));
  EXPECT_EQ(output, set.usage());
}

TEST(Flags, DeclaringSetsDefaults) {
  CommandFlags f;
  // Each of these must differ from its default first, or a declaration that failed to reset it
  // would go unnoticed.
  f.json = true, f.limit = 1, f.method = "x", f.headers = {"old"};
  FlagSet set("cmd", FlagSet::OnError::returnError);
  set.boolFlag(&f.json, "json", false, "");
  set.intFlag(&f.limit, "limit", 20, "");
  set.stringFlag(&f.method, "method", "GET", "");
  set.listFlag(&f.headers, "H", "");
  EXPECT_EQ(f.state({}), "pos=[]");
}

TEST(Flags, UsageLayout) {
  FlagSet set("requests", FlagSet::OnError::returnError);
  std::string server, token, q, method, empty;
  // Left uninitialised: each gets its default when its flag is declared, and usage works from the
  // notes stored then, not from the variables.
  bool json, a, on, z;
  int limit, n, zero;
  int64_t before, big;
  std::vector<std::string> headers;
  set.stringFlag(&token, "token", "", "API token");
  set.stringFlag(&server, "server", "", "server URL");
  set.boolFlag(&json, "json", false, "print JSON");
  set.boolFlag(&a, "a", false, "one letter");
  set.boolFlag(&z, "Z", false, "upper case sorts first");
  set.boolFlag(&on, "on", true, "two letters");
  set.intFlag(&limit, "limit", 20, "how many");
  set.intFlag(&n, "n", -3, "short int");
  set.intFlag(&zero, "zero", 0, "zero default");
  set.int64Flag(&before, "before", 0, "older than this");
  // 1LL << 40 is 1099511627776, too large for 32 bits, so the note must be made from the full
  // int64_t.
  set.int64Flag(&big, "big", 1LL << 40, "large default");
  set.stringFlag(&method, "method", "GET", "first line\nsecond line");
  set.stringFlag(&q, "q", "a \"b\"\t", "search text");
  set.stringFlag(&empty, "e", "", "");
  set.listFlag(&headers, "H", "header 'Name: value'");
  // Sorted by byte value, not by declaration: H (0x48) and Z (0x5a) come before a (0x61). "  -a"
  // has four characters and keeps its help beside it, while "  -on" has five and "  -n int" has
  // eight, so theirs goes on the next line. An empty help still gets its indented line, as for -e,
  // and zero or empty defaults add no note.
  EXPECT_EQ(set.usage(),
            "Usage of requests:\n"
            "  -H value\n    \theader 'Name: value'\n"
            "  -Z\tupper case sorts first\n"
            "  -a\tone letter\n"
            "  -before int\n    \tolder than this\n"
            "  -big int\n    \tlarge default (default 1099511627776)\n"
            "  -e string\n    \t\n"
            "  -json\n    \tprint JSON\n"
            "  -limit int\n    \thow many (default 20)\n"
            "  -method string\n    \tfirst line\n    \tsecond line (default \"GET\")\n"
            "  -n int\n    \tshort int (default -3)\n"
            "  -on\n    \ttwo letters (default true)\n"
            "  -q string\n    \tsearch text (default \"a \\\"b\\\"\\t\")\n"
            "  -server string\n    \tserver URL\n"
            "  -token string\n    \tAPI token\n"
            "  -zero int\n    \tzero default\n");
  EXPECT_EQ(set.name(), "requests");
}

TEST(FlagsExit, BadFlagExitsTwoAndHelpExitsZero) {
  // The threadsafe style starts the test program anew for each EXPECT_EXIT instead of going on
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet set("login", FlagSet::OnError::exitProcess);
    bool noBrowser;
    set.boolFlag(&noBrowser, "no-browser", false, "print the URL only");
    (void)parse(set, args);
    std::exit(7);  // not reached when the parser ends the process
  };
  EXPECT_EXIT(run({"--bogus"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of login:\n  -no-browser\n");
  // The ^ requires the usage to come first, so a help request must not print a message line before
  // it.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of login:\n  -no-browser\n");
  // Status 7 can only come from the line after parse, which shows that a good flag returns to the
  // caller.
  EXPECT_EXIT(run({"--no-browser"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

struct KindsOfFlags {
  std::string text;
  bool on = false;
  int n = 0;
  int64_t big = 0;
  std::vector<std::string> list;
  // declaredFlags calls this on an object of its own that is gone when it returns, so its result
  // may hold names but no pointers to these members.
  void registerFlags(FlagSet& flags) {
    flags.stringFlag(&text, "text", "x", "");
    flags.boolFlag(&on, "on", true, "");
    flags.intFlag(&n, "n", 1, "");
    flags.int64Flag(&big, "big", 2, "");
    flags.listFlag(&list, "H", "");
  }
};

// Only switches take no value; the names come in the usage's order.
TEST(Flags, DeclaredFlagsListNamesAndWhetherEachTakesAValue) {
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& f : declaredFlags<KindsOfFlags>()) got.emplace_back(f.name, f.takesValue);
  // The registration order is text, on, n, big, H; upper case sorts first, so H leads.
  const std::vector<std::pair<std::string, bool>> want = {
      {"H", true}, {"big", true}, {"n", true}, {"on", false}, {"text", true}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qz
