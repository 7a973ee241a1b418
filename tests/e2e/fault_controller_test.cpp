// A running engine whose controller accepts connections and never answers: every command that
// asks it answers within its own limit with a plain message, and stop still ends the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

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
using testsupport::RecordedEnginePID;

constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
constexpr const char* kConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"socks","server":"127.0.0.1","server_port":1080}}})";

TEST(ControllerFaultTest, HangingControllerGetsAClearAnswerFromEveryCommand) {
  testsupport::BecomeChildSubreaper();
  testsupport::Sandbox box;
  testsupport::FakeAccount account;
  const std::string engine_bin = testsupport::MakeEngineDir(box.Path("engine"));
  account.Answer("POST", "/node/vip-connection-info/v2", 200, kConnectionAnswer);
  testsupport::WriteFile(box.session_path(), kSession, 0600);
  testsupport::WriteFile(box.settings_path(),
                         "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"rule\"\n}\n");
  const auto env = testsupport::VpnEnv(box, account);
  // Every command must be done well within this; a hang ends it and fails the case.
  const testsupport::RunOptions options{.env = env, .timeout = 20s};
  auto start = testsupport::RunCorvane({"start"}, options);
  ASSERT_EQ(start.exit_code, 0) << start;

  // The engine now turns silent: the recorded one is replaced on the same configuration by one
  // whose controller never answers, recorded in its place (its PID, a later start time).
  const std::string state_path = box.state_dir() + "/vpn-state.json";
  const pid_t first = RecordedEnginePID(box);
  ASSERT_TRUE(testsupport::KillAndReap(first));
  auto silent = testsupport::BackgroundProcess::Start(
      engine_bin, {"run", "-c", box.state_dir() + "/singbox.runtime.json"},
      {.env = {{"FAKE_ENGINE_CONTROLLER", "hang"}}}, box.Path("silent.out"),
      box.Path("silent.err"));
  ASSERT_TRUE(testsupport::WaitPortOpen(testsupport::kControllerPort, 5s));
  std::string state = ReadFile(state_path);
  const std::string old_pid = std::to_string(first);
  state.replace(state.find(old_pid), old_pid.size(), std::to_string(silent.pid()));
  state = std::regex_replace(state, std::regex(R"("started_at": "[^"]*")"),
                             R"("started_at": "2100-01-01T00:00:00Z")");
  testsupport::WriteFile(state_path, state);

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
