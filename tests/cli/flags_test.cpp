/*
 * Tests the flag parser by parsing argument vectors against a fresh DemoSet for each case. Each
 * case checks the bound variables, the leftovers from Args() and what reached the error stream. On
 * success the stream stays empty. On failure Parse returns a message, and the stream gets that
 * message, a newline and the full listing. The listing tests call PrintUsage directly. They pin
 * the layout: flags ordered by name, type words, continuation lines and default notes.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::cli {
namespace {

// A set with every kind of flag, zero and non-zero defaults, and its exact listing.
struct DemoSet {
  // set is constructed with err, so err must be declared first; members initialise in declaration
  // order.
  std::ostringstream err;
  FlagSet set{"demo", err};
  // Each definition returns a reference to the variable Parse fills, so a new DemoSet starts every
  // case at the defaults.
  std::string& email = set.String("email", "", "登录邮箱");
  std::string& listen = set.String("listen", "127.0.0.1:32080", "监听地址");
  std::int64_t& node = set.Int("node", 0, "临时使用的节点 ID");
  // count and verbose have non-zero defaults so the listing shows "(default …)" for them; the zero
  // defaults "", 0 and false add no note.
  std::int64_t& count = set.Int("count", 7, "计数");
  bool& apply = set.Bool("apply", false, "执行 setcap 命令");
  bool& verbose = set.Bool("verbose", true, "详细");
};

// Flags appear sorted by name, not in definition order. Booleans get no type word, string defaults
// are quoted, and each usage line starts with four spaces and a tab.
constexpr const char* kDemoListing =
    "Usage of demo:\n"
    "  -apply\n"
    "    \t执行 setcap 命令\n"
    "  -count int\n"
    "    \t计数 (default 7)\n"
    "  -email string\n"
    "    \t登录邮箱\n"
    "  -listen string\n"
    "    \t监听地址 (default \"127.0.0.1:32080\")\n"
    "  -node int\n"
    "    \t临时使用的节点 ID\n"
    "  -verbose\n"
    "    \t详细 (default true)\n";

// Mirrors DemoSet's defaults, so a case names only the fields it changes with designated
// initialisers; rest is the expected Args().
struct Values {
  std::string email;
  std::string listen = "127.0.0.1:32080";
  std::int64_t node = 0;
  std::int64_t count = 7;
  bool apply = false;
  bool verbose = true;
  std::vector<std::string> rest;
};

// Brackets each argument so empty strings and spaces show in failure output; {"-email", ""} prints
// "[-email] [] ".
std::string Show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

TEST(FlagSet, ParsesValuesAndStopsWhereFlagsEnd) {
  struct Case {
    std::vector<std::string> args;
    Values want;
  };
  // Integers take a sign, single underscores between digits and base prefixes. A leading 0 means
  // octal, so "010" is 8, and "0X_1f" is 31. Parsing stops at the first non-flag or a lone "-",
  // which both stay in Args(). A "--" is consumed first, so only what follows it remains.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-email", "a@b"}, {.email = "a@b"}},
      {{"--email=a@b", "rest", "-node", "5"}, {.email = "a@b", .rest = {"rest", "-node", "5"}}},
      {{"-email="}, {.email = ""}},
      {{"-email", "a", "--email", "b"}, {.email = "b"}},
      {{"-email", "--node"}, {.email = "--node"}},  // the next argument, whatever it looks like
      {{"-listen=x=y"}, {.listen = "x=y"}},
      {{"-node", "-3"}, {.node = -3}},
      {{"-node=010"}, {.node = 8}},
      {{"-node", "0x1F"}, {.node = 31}},
      {{"-node", "0X_1f"}, {.node = 31}},
      {{"-node", "0o17"}, {.node = 15}},
      {{"-node", "0b101"}, {.node = 5}},
      {{"-node", "-0b1"}, {.node = -1}},
      {{"-node", "+5"}, {.node = 5}},
      {{"-node", "1_000_000"}, {.node = 1000000}},
      {{"-node", "0_7"}, {.node = 7}},
      {{"-node", "0"}, {.node = 0}},
      {{"-node", "9223372036854775807"}, {.node = INT64_MAX}},
      {{"-node", "-9223372036854775808"}, {.node = INT64_MIN}},
      {{"-node", "0x7fffffffffffffff"}, {.node = INT64_MAX}},
      {{"-apply"}, {.apply = true}},
      {{"--apply=T", "--verbose=0"}, {.apply = true, .verbose = false}},
      {{"-apply=TRUE", "-verbose=False"}, {.apply = true, .verbose = false}},
      {{"-apply", "false"}, {.apply = true, .rest = {"false"}}},  // booleans take only =value
      {{"-", "-apply"}, {.rest = {"-", "-apply"}}},
      {{"--", "-apply", "x"}, {.rest = {"-apply", "x"}}},
      {{"-apply", "--", "--"}, {.apply = true, .rest = {"--"}}},
      {{"pos", "-apply"}, {.rest = {"pos", "-apply"}}},
  };
  // A new DemoSet per case keeps values and leftovers from earlier cases out of the comparison.
  for (const Case& c : cases) {
    DemoSet d;
    auto parsed = d.set.Parse(c.args);
    // ASSERT returns from the whole test, so a failed parse skips all later cases.
    ASSERT_TRUE(parsed) << Show(c.args) << parsed.error().message();
    EXPECT_EQ(d.email, c.want.email) << Show(c.args);
    EXPECT_EQ(d.listen, c.want.listen) << Show(c.args);
    EXPECT_EQ(d.node, c.want.node) << Show(c.args);
    EXPECT_EQ(d.count, c.want.count) << Show(c.args);
    EXPECT_EQ(d.apply, c.want.apply) << Show(c.args);
    EXPECT_EQ(d.verbose, c.want.verbose) << Show(c.args);
    EXPECT_EQ(d.set.Args(), c.want.rest) << Show(c.args);
    EXPECT_EQ(d.err.str(), "") << Show(c.args);
  }
}

TEST(FlagSet, FailuresWriteTheLineAndTheListingAndReturnTheLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Names are case-sensitive, and a flag given with two dashes is still reported with one. Three
  // dashes or an empty name are syntax errors. Integer failures report either "parse error" or
  // "value out of range", with the bad value quoted and escaped.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Email", "a"}, "flag provided but not defined: -Email"},
      {{"-node"}, "flag needs an argument: -node"},
      {{"-apply", "--email"}, "flag needs an argument: -email"},
      {{"---email"}, "bad flag syntax: ---email"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-apply=yes"}, "invalid boolean value \"yes\" for -apply: parse error"},
      {{"-apply="}, "invalid boolean value \"\" for -apply: parse error"},
      {{"-node", "abc"}, "invalid value \"abc\" for flag -node: parse error"},
      {{"-node="}, "invalid value \"\" for flag -node: parse error"},
      {{"-node", " 5"}, "invalid value \" 5\" for flag -node: parse error"},
      {{"-node", "1e3"}, "invalid value \"1e3\" for flag -node: parse error"},
      {{"-node", "08"}, "invalid value \"08\" for flag -node: parse error"},
      {{"-node", "0x"}, "invalid value \"0x\" for flag -node: parse error"},
      {{"-node", "0b2"}, "invalid value \"0b2\" for flag -node: parse error"},
      {{"-node", "-"}, "invalid value \"-\" for flag -node: parse error"},
      {{"-node", "1__0"}, "invalid value \"1__0\" for flag -node: parse error"},
      {{"-node", "_1"}, "invalid value \"_1\" for flag -node: parse error"},
      {{"-node", "1_"}, "invalid value \"1_\" for flag -node: parse error"},
      {{"-node", "0x_"}, "invalid value \"0x_\" for flag -node: parse error"},
      {{"-node", "--5"}, "invalid value \"--5\" for flag -node: parse error"},
      {{"-node", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -node: value out of range"},
      {{"-node", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -node: value out of range"},
      {{"-node", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -node: value out of range"},
      // Overflow is noticed before the bad character that follows it.
      {{"-node", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -node: value out of range"},
      {{"-node", "a\"b\\\n\x01\xff"},
       "invalid value \"a\\\"b\\\\\\n\\x01\\xff\" for flag -node: parse error"},
      {{"-count", "名"}, "invalid value \"名\" for flag -count: parse error"},
  };
  for (const Case& c : cases) {
    DemoSet d;
    auto parsed = d.set.Parse(c.args);
    ASSERT_FALSE(parsed) << Show(c.args);
    EXPECT_EQ(parsed.error().message(), c.message) << Show(c.args);
    // The message line comes before the full listing on the stream.
    EXPECT_EQ(d.err.str(), c.message + "\n" + kDemoListing) << Show(c.args);
  }
}

// With no h or help flag defined, these forms end parsing with "flag: help requested". The stream
// then holds only the listing, with no message line. In the last case the undefined -x after -h is
// never reached.
TEST(FlagSet, UndefinedHelpFlagWritesOnlyTheListing) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-apply", "-h", "-x"}}) {
    DemoSet d;
    auto parsed = d.set.Parse(args);
    ASSERT_FALSE(parsed) << Show(args);
    EXPECT_EQ(parsed.error().message(), "flag: help requested") << Show(args);
    EXPECT_EQ(d.err.str(), kDemoListing) << Show(args);
  }
}

// Once h is defined, -h just sets it and nothing is printed.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream err;
  FlagSet set("x", err);
  bool& help = set.Bool("h", false, "帮助");
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, ListingsOfTheCommandsFlagSets) {
  {
    std::ostringstream err;
    FlagSet login("login", err);
    login.String("email", "", "登录邮箱");
    login.PrintUsage();
    EXPECT_EQ(err.str(), "Usage of login:\n  -email string\n    \t登录邮箱\n");
  }
  {
    std::ostringstream err;
    FlagSet web("web start", err);
    web.String("listen", "127.0.0.1:32080", "监听地址");
    web.Bool("lan", false, "允许局域网访问");
    web.PrintUsage();
    EXPECT_EQ(err.str(),
              "Usage of web start:\n"
              "  -lan\n    \t允许局域网访问\n"
              "  -listen string\n    \t监听地址 (default \"127.0.0.1:32080\")\n");
  }
  {
    // An empty name prints "Usage:" alone. Each line of a multi-line usage text is re-indented,
    // and string defaults are escaped the way Quote does.
    std::ostringstream err;
    FlagSet odd("", err);
    odd.String("q", "say \"hi\"\n", "two\nlines");
    odd.Int("n", -2, "negative");
    odd.PrintUsage();
    EXPECT_EQ(err.str(),
              "Usage:\n"
              "  -n int\n    \tnegative (default -2)\n"
              "  -q string\n    \ttwo\n    \tlines (default \"say \\\"hi\\\"\\n\")\n");
  }
}

}  // namespace
}  // namespace corvane::cli
