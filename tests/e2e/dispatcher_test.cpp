// The entry point and its dispatcher, through the real binary.
#include <gtest/gtest.h>

#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using testsupport::RunCorvane;
using testsupport::Sandbox;

// Compared byte for byte with stdout, so any change to the help text must change this literal and
// the size pinned below.
constexpr std::string_view kUsage =
    "Corvane Linux CLI\n"
    "\n"
    "Usage:\n"
    "  corvane version\n"
    "  corvane login --email <email>\n"
    "  corvane logout\n"
    "  corvane nodes\n"
    "  corvane select <node-id>\n"
    "  corvane route-mode rule|global\n"
    "  corvane start [--node <id>]\n"
    "  corvane run [--node <id>]\n"
    "  corvane autostart on|off|status\n"
    "  corvane stop\n"
    "  corvane status\n"
    "  corvane status --watch [--json]\n"
    "  corvane logs [-n N] [-f]\n"
    "  corvane stats [--watch]\n"
    "  corvane connections\n"
    "  corvane connections close <id>|--all\n"
    "  corvane install-cap [--apply]\n"
    "  corvane doctor [--json] [--report <file>]\n"
    "  corvane web [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web start [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web stop\n"
    "  corvane web status\n"
    "  corvane web restart [--lan] [--listen 127.0.0.1:32080]\n"
    "\n"
    "Environment:\n"
    "  CORVANE_SINGBOX_DIR   sing-box 运行文件目录\n"
    "  CORVANE_SINGBOX_BIN   sing-box 可执行文件路径\n"
    "\n";

TEST(Dispatcher, UsageTextIsExact) {
  // Pins the byte length, so an accidental edit to kUsage itself is caught; the comparisons below
  // would otherwise just follow it.
  EXPECT_EQ(kUsage.size(), 840u);
  // No HOME at all: help never looks at the environment.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "extra", "words"}, {"--help", "status"}}) {
    // Words after help or --help are ignored rather than rejected.
    auto r = RunCorvane(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, kUsage) << r;
    EXPECT_EQ(r.err, "") << r;
  }
}

TEST(Dispatcher, VersionLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"-v"}, {"--version"}, {"version", "anything", "--help"}}) {
    auto r = RunCorvane(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    // Only the first argument picks the command; anything after version, --help included, is
    // ignored.
    EXPECT_EQ(r.out, "corvane 0.1.1\n") << r;
    EXPECT_EQ(r.err, "") << r;
  }
}

TEST(Dispatcher, UnknownCommandsNameTheArgumentOnTwoLines) {
  Sandbox box;
  // Near misses of real commands and flags, an empty name, a trailing space and a non-ASCII name
  // all count as unknown and are echoed unchanged, so matching is exact and case-sensitive.
  for (std::string name :
       {"-version", "-help", "HELP", "Version", "", "bogus", "--h", "status ", "名字"}) {
    // box.Env() supplies HOME, so these runs reach the unknown-command path instead of the HOME
    // error tested below.
    auto r = RunCorvane({name, "more"}, {.env = box.Env()});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "未知命令：" + name + "\n运行 corvane help 查看用法。\n") << r;
  }
  // Building the service creates nothing.
  EXPECT_FALSE(testsupport::Exists(box.config_home()));
  EXPECT_FALSE(testsupport::Exists(box.state_home()));
}

TEST(Dispatcher, MissingHomeIsReportedBeforeTheCommandIsLookedUp) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
  };
  // An unset or empty HOME fails even for an unknown or empty command name, and setting the XDG
  // variables does not make up for it.
  const std::vector<Case> cases = {
      {{}, {"status"}},
      {{}, {"bogus"}},
      {{{"HOME", ""}}, {"stop"}},
      // The state directory still needs HOME.
      {{{"XDG_CONFIG_HOME", "/tmp/c"}}, {"logout"}},
      {{{"XDG_STATE_HOME", "/tmp/s"}, {"XDG_CONFIG_HOME", ""}}, {""}},
  };
  for (const Case& c : cases) {
    auto r = RunCorvane(c.args, {.env = c.env});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "$HOME is not defined\n") << r;
  }
}

TEST(Dispatcher, UnprivilegedUserGetsTheSameAnswers) {
  Sandbox box;
  box.GiveTo(testsupport::kNobody);
  // Run as nobody over a sandbox handed to nobody, the text and exit code must match the root run.
  auto r = RunCorvane({"bogus"}, {.env = box.Env(), .run_as = testsupport::kNobody});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.err, "未知命令：bogus\n运行 corvane help 查看用法。\n") << r;
}

}  // namespace
}  // namespace corvane
