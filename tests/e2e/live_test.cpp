// The live-view commands (stats, connections, logs) run as the real binary against a VPN started
// with the fake account service and the stand-in engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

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
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::RunCorvane;
using testsupport::RunResult;

constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
// The node's outbound keeps the tag the service gave it.
constexpr const char* kConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":)"
    R"({"type":"socks","tag":"tokyo-01","server":"127.0.0.1","server_port":1080}}})";
constexpr const char* kConnections = R"([
  {"id":"aaaa-1","upload":1536,"download":3145728,"start":"2026-01-01T00:00:00Z",
   "chains":["tokyo-01"],"rule":"final","metadata":{"network":"tcp","host":"example.com",
   "destinationIP":"93.184.216.34","destinationPort":"443","processPath":"/usr/bin/curl"}},
  {"id":"bbbb-2","upload":10,"download":20,"start":"2026-01-01T00:00:00Z","chains":["direct"],
   "rule":"ip_cidr","metadata":{"host":"","destinationIP":"1.1.1.1","destinationPort":"853"}},
  {"id":"cccc-3","upload":0,"download":0,"start":"","chains":[],"rule":"",
   "metadata":{"host":"evil\u001b[31m.example","destinationPort":"80"}}])";

class LiveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::BecomeChildSubreaper();
    testsupport::MakeEngineDir(box_.Path("engine"));
    account_.Answer("POST", "/node/vip-connection-info/v2", 200, kConnectionAnswer);
    testsupport::WriteFile(box_.session_path(), kSession, 0600);
  }

  void TearDown() override {
    if (pid_t pid = RecordedPID(); pid > 0) {
      kill(pid, SIGCONT);
      testsupport::KillAndReap(pid);
    }
    testsupport::ReapExitedChildren();
  }

  std::map<std::string, std::string> Env() const {
    auto env = testsupport::VpnEnv(box_, account_);
    env["FAKE_ENGINE_TRAFFIC"] = "2048:1048576";
    env["FAKE_ENGINE_CONNECTIONS"] = kConnections;
    for (const auto& [k, v] : engine_env_) env[k] = v;
    return env;
  }

  RunResult Corvane(const std::vector<std::string>& args) {
    return RunCorvane(args, {.env = Env(), .timeout = 20000ms});
  }

  void StartVPN() {
    auto start = Corvane({"start"});
    ASSERT_EQ(start.exit_code, 0) << start;
  }

  pid_t RecordedPID() const { return testsupport::RecordedEnginePID(box_); }

  std::string LogPath() const { return box_.state_dir() + "/sing-box.log"; }

  testsupport::Sandbox box_;
  testsupport::FakeAccount account_;
  std::map<std::string, std::string> engine_env_;
};

TEST_F(LiveCommandsTest, StatsShowRatesTotalsConnectionsAndTheNodesLatency) {
  StartVPN();
  auto stats = Corvane({"stats"});
  ASSERT_EQ(stats.exit_code, 0) << stats;
  EXPECT_THAT(stats.out, MatchesRegex("上传速度：2.0 KB/s，下载速度：1.0 MB/s\n"
                                      "累计上传：[0-9.]+ KB，累计下载：[0-9.]+ MB\n"
                                      "连接数：3\n"
                                      "节点延迟：87 ms（tokyo-01）\n"))
      << stats;
  // The latency was measured through the node's own outbound.
  bool asked = false;
  for (const auto& r : testsupport::ReadControllerRecord(box_.Path("controller.log"))) {
    if (r.path.starts_with("/proxies/tokyo-01/delay?")) asked = true;
  }
  EXPECT_TRUE(asked);

  // For scripts: one object with the same figures.
  auto as_json = Corvane({"stats", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  auto report = json::Parse(as_json.out);
  ASSERT_TRUE(report) << as_json;
  EXPECT_EQ(report->Find("up")->number_literal(), "2048");
  EXPECT_EQ(report->Find("down")->number_literal(), "1048576");
  EXPECT_EQ(report->Find("connections")->number_literal(), "3");
  EXPECT_EQ(json::Write(*report->Find("delay")), R"({"tag":"tokyo-01","delay_ms":87})");

  // A watch repeats the report each second until it is interrupted.
  auto watch = RunCorvane({"stats", "--watch"}, {.env = Env(), .timeout = 3500ms});
  EXPECT_TRUE(watch.timed_out) << watch;
  EXPECT_GE(std::count(watch.out.begin(), watch.out.end(), '\n'), 2 * 5 - 1) << watch;
}

TEST_F(LiveCommandsTest, ConnectionsAreListedAndClosed) {
  StartVPN();
  auto list = Corvane({"connections"});
  ASSERT_EQ(list.exit_code, 0) << list;
  EXPECT_THAT(
      list.out,
      MatchesRegex("ID +目标 +规则 +链路 +上传 +下载 +时长\n"
                   "aaaa-1 +example.com:443 +final +tokyo-01 +1.5 KB +3.0 MB +[0-9]+h[0-9]{2}m\n"
                   "bbbb-2 +1.1.1.1:853 +ip_cidr +direct +10 B +20 B +[0-9]+h[0-9]{2}m\n"
                   "cccc-3 +evil\\\\x1b\\[31m.example:80 +0 B +0 B +-\n"))
      << list;

  auto as_json = Corvane({"connections", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  auto listed = json::Parse(as_json.out);
  ASSERT_TRUE(listed) << as_json;
  ASSERT_EQ(listed->Find("connections")->as_array().size(), 3u);
  EXPECT_EQ(listed->Find("connections")->as_array()[2].Find("host")->as_string(),
            "evil\x1b[31m.example");

  auto close = Corvane({"connections", "close", "bbbb-2"});
  ASSERT_EQ(close.exit_code, 0) << close;
  EXPECT_EQ(close.out, "已关闭连接：bbbb-2\n");
  list = Corvane({"connections"});
  EXPECT_THAT(list.out, HasSubstr("aaaa-1"));
  EXPECT_THAT(list.out, Not(HasSubstr("bbbb-2")));

  auto all = Corvane({"connections", "--json", "close", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all;
  EXPECT_EQ(all.out, "{\"ok\":true}\n");
  EXPECT_EQ(Corvane({"connections"}).out, "当前没有连接。\n");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"connections", "close"},
                                             {"connections", "close", "--all", "x"},
                                             {"connections", "x"}}) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("用法：corvane connections")) << r;
  }
}

TEST_F(LiveCommandsTest, LogsShowTheTailAndFollowWhatIsAppended) {
  testsupport::WriteFile(LogPath(), "one\ntwo\nthree\x1b[2J\n");
  auto tail = Corvane({"logs", "-n", "2"});
  ASSERT_EQ(tail.exit_code, 0) << tail;
  EXPECT_EQ(tail.out, "two\nthree\\x1b[2J\n");

  // Following: the tail, then what is appended while it runs, until it is interrupted.
  std::thread writer([&] {
    std::this_thread::sleep_for(1000ms);
    std::ofstream(LogPath(), std::ios::app) << "four\n";
  });
  auto follow = RunCorvane({"logs", "-n", "1", "-f"}, {.env = Env(), .timeout = 2500ms});
  writer.join();
  EXPECT_TRUE(follow.timed_out) << follow;
  EXPECT_EQ(follow.out, "three\\x1b[2J\nfour\n") << follow;

  auto as_json = Corvane({"logs", "-n", "1", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  EXPECT_EQ(as_json.out, R"({"path":")" + LogPath() +
                             R"(","lines":["four"]})"
                             "\n");

  auto negative = Corvane({"logs", "-n", "-1"});
  EXPECT_EQ(negative.exit_code, 1);
  EXPECT_EQ(negative.err, "-n 必须是非负整数\n");
}

// Each failure is one clear message and exit status 1, well before any hang.
TEST_F(LiveCommandsTest, FailuresAreClearMessages) {
  const std::vector<std::vector<std::string>> commands = {
      {"stats"}, {"connections"}, {"connections", "close", "--all"}};
  for (const auto& args : commands) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "VPN 未运行\n") << r;
  }
  auto as_json = Corvane({"stats", "--json"});
  EXPECT_EQ(as_json.exit_code, 1) << as_json;
  EXPECT_EQ(as_json.err, R"({"error":"VPN 未运行"})"
                         "\n")
      << as_json;

  StartVPN();
  const std::string runtime = box_.state_dir() + "/singbox.runtime.json";
  const std::string config = testsupport::ReadFile(runtime);
  // A secret the engine does not know.
  auto parsed = json::Parse(config);
  ASSERT_TRUE(parsed);
  parsed->Find("experimental")->Find("clash_api")->Set("secret", json::Value("wrong"));
  testsupport::WriteFile(runtime, json::Write(*parsed), 0600);
  for (const auto& args : commands) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "sing-box 控制接口拒绝了访问密钥（HTTP 401）\n") << r;
  }
  testsupport::WriteFile(runtime, config, 0600);

  // An engine that stops answering.
  ASSERT_EQ(kill(RecordedPID(), SIGSTOP), 0);
  for (const auto& args : commands) {
    auto started = std::chrono::steady_clock::now();
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "sing-box 控制接口 3 秒内没有响应\n") << r;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
  kill(RecordedPID(), SIGCONT);
}

TEST_F(LiveCommandsTest, ATrafficLineThatIsNotJSONFailsTheStats) {
  engine_env_ = {{"FAKE_ENGINE_TRAFFIC_LINE", "{\"up\":1,"}};
  StartVPN();
  auto r = Corvane({"stats"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_THAT(r.err, ::testing::StartsWith("sing-box 控制接口返回的流量数据不是有效的 JSON："))
      << r;
}

}  // namespace
}  // namespace corvane
