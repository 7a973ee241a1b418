// Guards around the engine, through the real binary against the fake account service and the
// stand-in engine: starts at the same moment, a recorded PID that now belongs to another
// process, and the controller secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "support/vpn_sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;

constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
// The connection answer for node 7, Tokyo, which SetUp registers so every start can fetch it.
constexpr const char* kConnection =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"socks","server":"127.0.0.1","server_port":1080}}})";

class EngineGuardsTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    account_.Answer("POST", "/node/vip-connection-info/v2", 200, kConnection);
    WriteFile(box_.session_path(), kSession, 0600);
  }

  void TearDown() override {
    // Engines are killed first, then the test's own processes, before the base teardown. An engine
    // left behind by a failed assertion would otherwise outlive the test.
    for (pid_t pid : EnginePIDs()) testsupport::KillAndReap(pid);
    for (pid_t pid : others_) testsupport::KillAndReap(pid);
    VpnTest::TearDown();
  }

  std::string RuntimePath() const { return box_.state_dir() + "/singbox.runtime.json"; }

  // Every live process running this sandbox's engine executable.
  std::vector<pid_t> EnginePIDs() const {
    std::vector<pid_t> pids;
    // Matching /proc/<pid>/exe against engine_bin_ finds engines without relying on any recorded
    // PID. Entries with no readable exe link set ec and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == engine_bin_) pids.push_back(std::stoi(entry.path().filename()));
    }
    return pids;
  }

  // A process of the test's own that has nothing to do with the engine.
  pid_t StartUnrelated() {
    // sleep 60 outlives any test here. The PID goes to others_ for TearDown, and the object is
    // kept alive in unrelated_.
    auto p = testsupport::BackgroundProcess::Start("/bin/sleep", {"60"}, {}, box_.Path("sleep.out"),
                                                   box_.Path("sleep.err"));
    others_.push_back(p.pid());
    unrelated_.push_back(std::move(p));
    return others_.back();
  }

  std::vector<pid_t> others_;
  std::vector<testsupport::BackgroundProcess> unrelated_;
};

TEST_F(EngineGuardsTest, TwoStartsAtOnceStartOneEngine) {
  RunResult results[2];
  // Both threads launch start together, so they race for the lock.
  std::thread first([&] { results[0] = Corvane({"start"}); });
  std::thread second([&] { results[1] = Corvane({"start"}); });
  first.join();
  second.join();

  // Either run may win; the loser is whichever did not exit 0.
  const int winner = results[0].exit_code == 0 ? 0 : 1;
  const RunResult& started = results[winner];
  const RunResult& refused = results[1 - winner];
  ASSERT_EQ(started.exit_code, 0) << started;
  EXPECT_EQ(started.out, "VPN 已启动，节点：Tokyo，路由模式：global\n");
  const std::vector<pid_t> engines = EnginePIDs();
  // Exactly one engine process may exist, and the refusal must name its PID.
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(refused.exit_code, 1) << refused;
  EXPECT_EQ(refused.err, "VPN 已在运行，PID：" + std::to_string(engines[0]) + "，节点：Tokyo\n");
  // The lock file must have mode 0644.
  EXPECT_EQ(testsupport::FileMode(box_.state_dir() + "/vpn.lock"), 0644);

  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
  EXPECT_TRUE(Exists(box_.state_dir() + "/vpn.lock")) << "the lock file is never removed";
}

TEST_F(EngineGuardsTest, ARecordedPIDOfAnUnrelatedProcessIsNotTheEngine) {
  const pid_t unrelated = StartUnrelated();
  // Gives the unrelated process a moment to start before its PID is written into the state.
  std::this_thread::sleep_for(100ms);
  // The state an engine run would leave, but its PID now names another process of this user.
  WriteFile(StatePath(), "{\n  \"pid\": " + std::to_string(unrelated) +
                             ",\n  \"runtime_config_path\": \"" + RuntimePath() +
                             "\",\n  \"log_path\": \"" + box_.state_dir() + "/sing-box.log" +
                             "\",\n  \"node_id\": 7,\n  \"node_name\": \"Tokyo\",\n"
                             "  \"route_mode\": \"rule\",\n"
                             "  \"started_at\": \"2100-01-01T00:00:00Z\"\n}\n");
  // status must see that the PID is not the engine, report not running and delete the state file.
  auto status = Corvane({"status"});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_THAT(status.out, HasSubstr("VPN 状态：未运行\n"));
  EXPECT_FALSE(Exists(StatePath())) << "the stale state is cleared";

  // A minimal state holding only the pid, which stop must not signal.
  WriteFile(StatePath(), "{\"pid\": " + std::to_string(unrelated) + "}");
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 未运行。\n");
  // Gives any signal stop might have sent time to land before kill(pid, 0) checks that the process
  // is still alive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(unrelated, 0), 0) << "stop signalled a process that is not the engine";

  // A start is not refused because of it either.
  auto start = Corvane({"start"});
  EXPECT_EQ(start.exit_code, 0) << start;
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
  EXPECT_EQ(::kill(unrelated, 0), 0);
}

TEST_F(EngineGuardsTest, TheControllerAnswersOnlyWithTheStartsSecret) {
  ASSERT_EQ(Corvane({"start"}).exit_code, 0);
  auto config = json::Parse(ReadFile(RuntimePath()));
  ASSERT_TRUE(config.has_value());
  const json::Value* secret = config->Find("experimental")->Find("clash_api")->Find("secret");
  ASSERT_NE(secret, nullptr);
  // With no secret in the template, start writes a fresh one of 32 lowercase hex digits.
  ASSERT_TRUE(std::regex_match(secret->as_string(), std::regex("[0-9a-f]{32}")));
  const std::string bearer = "Bearer " + secret->as_string();

  // Without the secret the engine's controller refuses.
  auto anonymous = testsupport::HttpExchange(testsupport::kControllerPort, {.target = "/configs"});
  // Both a read and a PATCH without the bearer must get 401.
  EXPECT_EQ(anonymous.status, 401) << anonymous;
  auto patch = testsupport::HttpExchange(
      testsupport::kControllerPort,
      {.method = "PATCH", .target = "/configs", .body = R"({"mode":"rule"})"});
  EXPECT_EQ(patch.status, 401) << patch;

  // The program itself uses it for the start, the status and a route-mode change.
  auto status = Corvane({"status"});
  EXPECT_THAT(status.out, HasSubstr("当前路由模式：global\n")) << status;
  auto mode = Corvane({"route-mode", "rule"});
  EXPECT_EQ(mode.out, "路由模式已设置为：rule\n") << mode;
  EXPECT_THAT(Corvane({"status"}).out, HasSubstr("当前路由模式：rule\n"));
  // Every request the controller received in this test, as recorded in controller.log.
  const auto requests = testsupport::ReadControllerRecord(box_.Path("controller.log"));
  int ours = 0;
  for (const auto& r : requests) {
    if (r.HasHeader("Authorization")) {
      EXPECT_EQ(r.Header("Authorization"), bearer);
      ++ours;
    }
  }
  // The loop skips requests without Authorization, so the two anonymous ones are not counted.
  // Exactly the program's four calls remain, and each must carry the bearer.
  EXPECT_EQ(ours, 4) << "start, status, route-mode, status";
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
}

TEST_F(EngineGuardsTest, ATemplatesOwnSecretIsKeptAndUsed) {
  // The template brings its own secret, and start must keep it instead of generating one.
  WriteFile(box_.Path("engine/config.json"),
            testsupport::EngineTemplate({.secret = "template-secret"}));
  auto start = Corvane({"start"});
  ASSERT_EQ(start.exit_code, 0) << start;
  EXPECT_THAT(ReadFile(RuntimePath()), HasSubstr("\"secret\": \"template-secret\""));
  EXPECT_EQ(Corvane({"route-mode", "rule"}).exit_code, 0);
  const auto requests = testsupport::ReadControllerRecord(box_.Path("controller.log"));
  // Only start and route-mode reach the controller here, and both must use the template's secret.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "Bearer template-secret");
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
}

}  // namespace
}  // namespace corvane
