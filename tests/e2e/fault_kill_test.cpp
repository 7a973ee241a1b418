// Commands killed with SIGKILL at random points: each owned file is afterwards either its old
// content or its new one, whole, and the same command then runs to the end and leaves no
// temporary file of the killed one behind. The points come
// from a seeded generator whose seed is printed (CORVANE_FAULT_SEED repeats a run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>

#include "base/json.h"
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
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RecordedEnginePID;

constexpr const char* kOldSession =
    R"({"email":"old@b.c","token":"tok-0","vip_end_time":"2029-01-01","is_vip":true,"mb":1})";
constexpr const char* kLoginAnswer =
    R"({"code":200,"data":{"token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})";
constexpr const char* kOldSettings =
    "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"rule\"\n}\n";
constexpr int kKillsPerCommand = 6;

unsigned Seed() {
  if (const char* fixed = std::getenv("CORVANE_FAULT_SEED")) {
    return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  }
  return std::random_device{}();
}

// Every file under `dir`, by its path below it, with its content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

class KillFaultTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    account_.Answer("PUT", "/user/login", 200, kLoginAnswer);
    account_.Answer("POST", "/node/vip-connection-info/v2", 200,
                    testsupport::kTokyoConnectionAnswer);
  }

  void TearDown() override {
    (void)Corvane({"stop"}, 20s);
    VpnTest::TearDown();
  }

  testsupport::RunResult Corvane(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
    return testsupport::RunCorvane(
        args, {.env = Env(), .stdin_text = std::string("pw\n"), .timeout = timeout});
  }

  // The files a command owns, as they are before it runs.
  void Reset() {
    testsupport::WriteFile(box_.session_path(), kOldSession, 0600);
    testsupport::WriteFile(box_.settings_path(), kOldSettings);
  }

  std::map<std::string, std::string> Owned() const { return Files(box_.config_dir()); }
};

// select, route-mode and login each own one file of the configuration directory.
TEST_F(KillFaultTest, KilledCommandsLeaveOldOrNewFilesAndTheNextRunWorks) {
  const unsigned seed = Seed();
  std::cout << "CORVANE_FAULT_SEED=" << seed << "\n";
  SCOPED_TRACE("CORVANE_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::vector<std::string>> commands = {
      {"select", "9"}, {"route-mode", "global"}, {"login", "--email", "new@b.c"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // A whole run gives the new files and the span over which to kill.
    Reset();
    const auto old_files = Owned();
    const auto begun = std::chrono::steady_clock::now();
    auto whole = Corvane(args, 20s);
    ASSERT_EQ(whole.exit_code, 0) << whole;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    const auto new_files = Owned();
    ASSERT_NE(old_files, new_files);
    std::uniform_int_distribution<long> at(0, span.count() + span.count() / 5);

    for (int i = 0; i < kKillsPerCommand; ++i) {
      Reset();
      const std::chrono::milliseconds kill_at(at(random));
      SCOPED_TRACE("killed after " + std::to_string(kill_at.count()) + " ms");
      (void)Corvane(args, kill_at);
      // A writer killed before its rename leaves its hidden temporary file; the files that
      // readers open are whole.
      auto after = Owned();
      std::erase_if(after, [](const auto& file) { return file.first.starts_with('.'); });
      EXPECT_TRUE(after == old_files || after == new_files)
          << "neither the old nor the new files; " << after.size() << " files";
      // The next run completes, and removes what the killed one left behind.
      auto next = Corvane(args, 20s);
      EXPECT_EQ(next.exit_code, 0) << next;
      EXPECT_EQ(Owned(), new_files);
    }
  }
}

// start owns the settings and the record of the running engine; after a kill, stop answers,
// nothing of the killed start keeps running, and a start then works.
TEST_F(KillFaultTest, KilledStartLeavesAWholeRecordAndTheNextStartWorks) {
  const unsigned seed = Seed();
  std::cout << "CORVANE_FAULT_SEED=" << seed << "\n";
  SCOPED_TRACE("CORVANE_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  Reset();
  const auto begun = std::chrono::steady_clock::now();
  auto whole = Corvane({"start"}, 20s);
  ASSERT_EQ(whole.exit_code, 0) << whole;
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(Corvane({"stop"}, 20s).out, "VPN 已停止。\n");
  std::uniform_int_distribution<long> at(0, span.count() + span.count() / 5);
  const std::string state_path = box_.state_dir() + "/vpn-state.json";

  for (int i = 0; i < kKillsPerCommand; ++i) {
    Reset();
    const std::chrono::milliseconds kill_at(at(random));
    SCOPED_TRACE("killed after " + std::to_string(kill_at.count()) + " ms");
    (void)Corvane({"start"}, kill_at);
    EXPECT_EQ(ReadFile(box_.settings_path()), kOldSettings);
    if (Exists(state_path)) {
      const auto state = json::Parse(ReadFile(state_path));
      EXPECT_TRUE(state && state->Find("pid") != nullptr) << ReadFile(state_path);
    }
    auto stop = Corvane({"stop"}, 20s);
    EXPECT_EQ(stop.exit_code, 0) << stop;
    EXPECT_TRUE(stop.out == "VPN 已停止。\n" || stop.out == "VPN 未运行。\n") << stop;
    auto start = Corvane({"start"}, 20s);
    EXPECT_EQ(start.exit_code, 0) << start;
    EXPECT_EQ(start.out, "VPN 已启动，节点：Tokyo，路由模式：rule\n") << start;
    EXPECT_EQ(Corvane({"stop"}, 20s).out, "VPN 已停止。\n");
    EXPECT_TRUE(testsupport::WaitPortClosed(testsupport::kControllerPort, 5s));
    testsupport::ReapExitedChildren();
  }
}

}  // namespace
}  // namespace corvane
