// The engine dies by SIGKILL, as the real binary sees it: while it runs (status and stop then
// answer plainly and leave no record behind) and while a start waits for its controller (the
// start fails with its reason, and the next start works).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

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
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::RecordedEnginePID;
using testsupport::RunResult;

constexpr const char* kSettings = "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"rule\"\n}\n";

class EngineFaultTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    account_.Answer("POST", "/node/vip-connection-info/v2", 200,
                    testsupport::kTokyoConnectionAnswer);
    testsupport::WriteFile(box_.session_path(), testsupport::kSignedInSession, 0600);
    testsupport::WriteFile(box_.settings_path(), kSettings);
  }

  RunResult Corvane(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return testsupport::RunCorvane(args, {.env = env});
  }

  // After the engine's death: nothing runs, nothing is recorded, the settings are whole, and
  // a new start works and is stopped.
  void ExpectCleanAndStartable() {
    EXPECT_FALSE(Exists(StatePath()));
    EXPECT_TRUE(testsupport::WaitPortClosed(testsupport::kControllerPort, 3s));
    EXPECT_EQ(testsupport::ReadFile(box_.settings_path()), kSettings);
    auto status = Corvane({"status"});
    EXPECT_EQ(status.exit_code, 0) << status;
    EXPECT_THAT(status.out, HasSubstr("VPN 状态：未运行\n")) << status;
    auto start = Corvane({"start"});
    ASSERT_EQ(start.exit_code, 0) << start;
    EXPECT_EQ(start.out, "VPN 已启动，节点：Tokyo，路由模式：rule\n");
    EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
  }
};

// Killed while running: `status` or `stop` first, each must answer plainly.
TEST_F(EngineFaultTest, EngineKilledWhileRunning) {
  struct Case {
    std::vector<std::string> first;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"stop"}, 0, "VPN 未运行。\n"},
      {{"status"},
       0,
       "登录状态：a@b.c，VIP 到期：2030-01-01，剩余流量：1024.00 MB\n"
       "默认节点：7\n保存的路由模式：rule\nVPN 状态：未运行\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first[0]);
    auto start = Corvane({"start"});
    ASSERT_EQ(start.exit_code, 0) << start;
    const pid_t engine = RecordedEnginePID(box_);
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(testsupport::KillAndReap(engine));
    auto first = Corvane(c.first);
    EXPECT_EQ(first.exit_code, c.exit_code) << first;
    EXPECT_EQ(first.out, c.out) << first;
    EXPECT_EQ(first.err, "") << first;
    ExpectCleanAndStartable();
  }
}

// Killed while the start waits for its controller to open: the start fails with the engine's
// end in its message, stops nothing else, and records nothing.
TEST_F(EngineFaultTest, EngineKilledWhileStarting) {
  auto start = std::async(std::launch::async, [&] {
    return Corvane({"start"}, {{"FAKE_ENGINE_CONTROLLER_DELAY_MS", "4000"}});
  });
  pid_t engine = -1;
  for (int i = 0; i < 200 && engine <= 0; ++i) {
    engine = RecordedEnginePID(box_);
    if (engine <= 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(engine, 0) << start.get();
  // Only signalled: the start is its parent and collects it.
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  const RunResult r = start.get();
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "");
  // It ended by itself after counting as started: reported as an exit, not as a mode that
  // could not be set on an engine that was then stopped.
  EXPECT_THAT(r.err, StartsWith("sing-box 已退出。\n")) << r;
  ExpectCleanAndStartable();
}

}  // namespace
}  // namespace corvane
