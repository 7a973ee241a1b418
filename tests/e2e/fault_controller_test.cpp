// A running engine whose controller accepts connections and never answers: every command that
// asks it answers within its own limit with a plain message, and stop still ends the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "support/vpn_sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;

TEST(ControllerFaultTest, HangingControllerGetsAClearAnswerFromEveryCommand) {
  testsupport::BecomeChildSubreaper();
  testsupport::Sandbox box;
  testsupport::FakeAccount account;
  const std::string engine_bin = testsupport::MakeEngineDir(box.Path("engine"));
  account.Answer("POST", "/node/vip-connection-info/v2", 200, testsupport::kTokyoConnectionAnswer);
  testsupport::WriteFile(box.session_path(), testsupport::kSignedInSession, 0600);
  testsupport::WriteFile(box.settings_path(),
                         "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"rule\"\n}\n");
  const auto env = testsupport::VpnEnv(box, account);
  // Every command must be done well within this; a hang ends it and fails the case.
  const testsupport::RunOptions options{.env = env, .timeout = 20s};
  auto start = testsupport::RunCorvane({"start"}, options);
  ASSERT_EQ(start.exit_code, 0) << start;

  const std::string state_path = box.state_dir() + "/vpn-state.json";
  auto silent = testsupport::ReplaceWithSilentEngine(box, engine_bin);
  ASSERT_GT(silent.pid(), 0);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_pattern;  // a regular expression found in standard output
    std::string err_prefix;
  } cases[] = {
      {{"route-mode", "global"}, 1, "^$", "已保存路由模式，但同步到运行中的 VPN 失败："},
      {{"status"}, 0, "VPN 状态：运行中.*\n当前路由模式：读取失败（.+）\n$", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = testsupport::RunCorvane(c.args, options);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    EXPECT_THAT(r.out, ContainsRegex(c.out_pattern)) << r;
    EXPECT_THAT(r.err, StartsWith(c.err_prefix)) << r;
    // One line: the reason, with nothing after it.
    if (!c.err_prefix.empty()) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r;
    }
  }
  // The mode was saved even though the engine could not take it.
  EXPECT_THAT(ReadFile(box.settings_path()), HasSubstr(R"("route_mode": "global")"));

  auto stop = testsupport::RunCorvane({"stop"}, options);
  EXPECT_FALSE(stop.timed_out) << stop;
  EXPECT_EQ(stop.out, "VPN 已停止。\n") << stop;
  EXPECT_TRUE(silent.WaitForExit(5s));
  EXPECT_FALSE(testsupport::Exists(state_path));
}

}  // namespace
}  // namespace corvane
