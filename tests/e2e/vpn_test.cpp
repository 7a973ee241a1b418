// The VPN commands (start, status, route-mode, stop, install-cap) run as the real binary against
// the fake account service and the stand-in engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "base/files.h"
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

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

constexpr const char* kLoginAnswer =
    R"({"code":200,"data":{"token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})";
// A node list with the single node 7, which the nodes command prints as the row "7   Tokyo".
constexpr const char* kNodesAnswer =
    R"({"code":200,"data":{"items":[{"id":7,"name":"Tokyo","is_free":"0"}]}})";
// A ready session that SignIn writes straight to disk, so a test can skip the login command. Its
// token matches the one the login reply hands out.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";

// Builds a connection-info reply by splicing the parts in unescaped. config must already be JSON
// text, as " null " is in StartFailures, and name must not contain a quote. ConnectionAnswer(7,
// "Tokyo", kNodeConfig) gives {"code":200,"data":{"id":7,"name":"Tokyo","config":{...}}}.
std::string ConnectionAnswer(std::int64_t id, const std::string& name, const std::string& config) {
  return R"({"code":200,"data":{"id":)" + std::to_string(id) + R"(,"name":")" + name +
         R"(","config":)" + config + "}}";
}
// The node's outbound configuration, pointing at a local SOCKS server.
const std::string kNodeConfig = R"({"type":"socks","server":"127.0.0.1","server_port":1080})";

class VpnCommandsTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    // Every test starts with good answers for login, the node list and connection info. A test
    // that needs a different answer registers the same method and target again; the later answer
    // is the one the program then gets, as the Osaka and 403 cases show.
    account_.Answer("PUT", "/user/login", 200, kLoginAnswer);
    account_.Answer("GET", "/node/list/v2", 200, kNodesAnswer);
    account_.Answer("POST", "/node/vip-connection-info/v2", 200,
                    ConnectionAnswer(7, "Tokyo", kNodeConfig));
  }

  std::vector<testsupport::ControllerRequest> ControllerRequests() const {
    // The requests the fake engine's controller recorded in controller.log, each with its method
    // and body.
    return testsupport::ReadControllerRecord(box_.Path("controller.log"));
  }

  // Writes the session with mode 0600, as the program's own login would leave it.
  void SignIn() { WriteFile(box_.session_path(), kSession, 0600); }
};

TEST_F(VpnCommandsTest, WholeJourney) {
  // The password comes in on standard input.
  ASSERT_EQ(Corvane({"login", "--email", "a@b.c"}, "pw\n").exit_code, 0);
  auto nodes = Corvane({"nodes"});
  EXPECT_EQ(nodes.out, "ID  名称\n7   Tokyo\n") << nodes;
  ASSERT_EQ(Corvane({"select", "7"}).out, "已选择节点：7\n");

  auto start = Corvane({"start"});
  ASSERT_EQ(start.exit_code, 0) << start;
  // With no mode saved yet, start uses global.
  EXPECT_EQ(start.out, "VPN 已启动，节点：Tokyo，路由模式：global\n");
  EXPECT_EQ(start.err, "");

  // The service was asked for the saved node; the engine runs and is recorded.
  auto requests = account_.Requests();
  ASSERT_FALSE(requests.empty());
  // The last call to the service fetches the connection for the node saved by select.
  EXPECT_EQ(requests.back().target, "/node/vip-connection-info/v2");
  EXPECT_EQ(requests.back().body, R"({"id":7})");
  const pid_t pid = RecordedPID();
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the engine process exists; it sends nothing.
  EXPECT_EQ(kill(pid, 0), 0);
  auto state = json::Parse(ReadFile(StatePath()));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Find("node_name")->as_string(), "Tokyo");
  EXPECT_EQ(state->Find("route_mode")->as_string(), "global");
  EXPECT_EQ(state->Find("runtime_config_path")->as_string(),
            box_.state_dir() + "/singbox.runtime.json");
  // start also saves the settings, in this exact two-space layout.
  EXPECT_EQ(ReadFile(box_.settings_path()),
            "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"global\"\n}\n");
  auto patches = ControllerRequests();
  ASSERT_FALSE(patches.empty());
  // Once the engine is up, the saved mode is pushed to its controller with a PATCH.
  EXPECT_EQ(patches.back().method, "PATCH");
  EXPECT_EQ(patches.back().body, R"({"mode":"global"})");

  auto status = Corvane({"status"});
  ASSERT_EQ(status.exit_code, 0) << status;
  // The PID is spliced into the pattern. The start time is only checked for its shape, since it
  // changes on every run.
  EXPECT_THAT(status.out,
              ::testing::MatchesRegex(
                  "登录状态：a@b.c，VIP 到期：2030-01-01，剩余流量：10.50 MB\n"
                  "默认节点：7\n"
                  "保存的路由模式：global\n"
                  "VPN 状态：运行中，PID：" +
                  std::to_string(pid) +
                  "，节点：Tokyo，启动时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                  "当前路由模式：global\n"));

  // The argument is trimmed and lower-cased, so " RULE " becomes rule. With the VPN running, the
  // controller is patched as well.
  auto mode = Corvane({"route-mode", " RULE "});
  ASSERT_EQ(mode.exit_code, 0) << mode;
  EXPECT_EQ(mode.out, "路由模式已设置为：rule\n");
  EXPECT_EQ(ControllerRequests().back().body, R"({"mode":"rule"})");
  status = Corvane({"status"});
  EXPECT_THAT(status.out, HasSubstr("保存的路由模式：rule\n"));
  EXPECT_THAT(status.out, HasSubstr("当前路由模式：rule\n"));
  // The state keeps the mode of the start.
  EXPECT_THAT(ReadFile(StatePath()), HasSubstr(R"("route_mode": "global")"));

  auto stop = Corvane({"stop"});
  EXPECT_EQ(stop.out, "VPN 已停止。\n") << stop;
  // stop waits for the engine to end and removes the state file. A second stop reports that
  // nothing is running.
  EXPECT_TRUE(testsupport::WaitForProcessExit(pid, std::chrono::seconds(5)));
  EXPECT_FALSE(Exists(StatePath()));
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 未运行。\n");
  // When the VPN is not running, status leaves out the current-mode line, since there is no
  // controller to ask.
  EXPECT_EQ(Corvane({"status"}).out,
            "登录状态：a@b.c，VIP 到期：2030-01-01，剩余流量：10.50 MB\n默认节点：7\n"
            "保存的路由模式：rule\nVPN 状态：未运行\n");
}

// The flag asks for node 12, but the service answers with node 9. The settings keep 9, the
// service's id, not the one given on the command line.
TEST_F(VpnCommandsTest, StartWithNodeFlagSavesTheServicesAnswer) {
  SignIn();
  account_.Answer("POST", "/node/vip-connection-info/v2", 200,
                  ConnectionAnswer(9, "Osaka <2>", kNodeConfig));
  auto start = Corvane({"start", "--node", "12"});
  ASSERT_EQ(start.exit_code, 0) << start;
  EXPECT_EQ(start.out, "VPN 已启动，节点：Osaka <2>，路由模式：global\n");
  EXPECT_EQ(account_.Requests().back().body, R"({"id":12})");
  EXPECT_THAT(ReadFile(box_.settings_path()), HasSubstr("\"selected_node_id\": 9,"));

  auto again = Corvane({"start"});
  // A second start is refused with exit 1 and names the running engine's PID and node.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "VPN 已在运行，PID：" + std::to_string(RecordedPID()) + "，节点：Osaka <2>\n");
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
}

// Each case must fail before anything is left behind: no state file, no settings file and no open
// controller port.
TEST_F(VpnCommandsTest, StartFailures) {
  struct Case {
    std::string name;
    bool signed_in;
    std::string connection;     // the service's answer; empty keeps the good one
    std::string template_json;  // empty keeps the good template
    std::map<std::string, std::string> env;
    std::string expected_err_prefix;
  } cases[] = {
      {"no session", false, "", "", {}, "请先登录：corvane login --email <email>\n"},
      {"null config",
       true,
       ConnectionAnswer(7, "Tokyo", " null "),
       "",
       {},
       "服务端未返回有效的节点配置。\n"},
      {"broken template", true, "", "{\"outbounds\": [", {}, "sing-box 配置模板格式不正确："},
      {"engine exits at once",
       true,
       "",
       "",
       {{"FAKE_ENGINE_EXIT_AT_ONCE", "1"}},
       "sing-box 已退出。\n"},
      {"expired session", true, R"({"code":401,"msg":"登录已过期"})", "", {}, "登录已过期\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) SignIn();
    // An empty connection keeps the good answer that the previous iteration's reset registered.
    if (!c.connection.empty())
      account_.Answer("POST", "/node/vip-connection-info/v2", 200, c.connection);
    if (!c.template_json.empty()) WriteFile(box_.Path("engine/config.json"), c.template_json);
    // Assigned on every case, so an earlier case's variables never carry over into the next one.
    extra_env_ = c.env;
    auto r = Corvane({"start"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_THAT(r.err, StartsWith(c.expected_err_prefix)) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(StatePath()));
    EXPECT_FALSE(Exists(box_.settings_path()));
    // The controller port must not open within 100 ms, which shows the engine is not serving.
    EXPECT_FALSE(
        testsupport::WaitPortOpen(testsupport::kControllerPort, std::chrono::milliseconds(100)));
    // Reset for the next case.
    account_.Answer("POST", "/node/vip-connection-info/v2", 200,
                    ConnectionAnswer(7, "Tokyo", kNodeConfig));
    // Rebuilds the engine directory, which puts back the template that the broken-template case
    // overwrote.
    testsupport::MakeEngineDir(box_.Path("engine"));
    // Drops the session so the first case really has none; later cases sign in again. Removing a
    // file that is not there simply fails, which is harmless here.
    std::remove(box_.session_path().c_str());
  }
  // An authorization failure at the service dropped the session.
  SignIn();
  // A 403 with an empty body: besides the HTTP error, it must cost the user the session file.
  account_.Answer("POST", "/node/vip-connection-info/v2", 403, "");
  EXPECT_EQ(Corvane({"start"}).err, "请求失败（HTTP 403）。\n");
  EXPECT_FALSE(Exists(box_.session_path()));
}

TEST_F(VpnCommandsTest, EngineExitingAtOnceReportsItsLog) {
  SignIn();
  extra_env_ = {{"FAKE_ENGINE_EXIT_AT_ONCE", "1"}};
  auto r = Corvane({"start"});
  EXPECT_EQ(r.exit_code, 1);
  // The engine's own exit message reaches both stderr and sing-box.log in the state directory.
  EXPECT_THAT(r.err, HasSubstr("exit requested by FAKE_ENGINE_EXIT_AT_ONCE"));
  EXPECT_THAT(ReadFile(box_.state_dir() + "/sing-box.log"),
              HasSubstr("exit requested by FAKE_ENGINE_EXIT_AT_ONCE"));
}

TEST_F(VpnCommandsTest, ControllerThatNeverAnswersStopsTheEngine) {
  SignIn();
  // The upper-case "RULE" is still accepted as the mode to push. The file must come out of the
  // failure byte for byte the same.
  WriteFile(box_.settings_path(), "{\n  \"selected_node_id\": 3,\n  \"route_mode\": \"RULE\"\n}\n");
  extra_env_ = {{"FAKE_ENGINE_CONTROLLER", "hang"}};
  auto r = Corvane({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("VPN 已启动但路由模式设置失败，已停止："));
  EXPECT_THAT(r.err, HasSubstr("\nsing-box 日志：\n"));
  EXPECT_FALSE(Exists(StatePath()));
  // The engine is stopped after the failed PATCH, so its controller port closes within three
  // seconds.
  EXPECT_TRUE(testsupport::WaitPortClosed(testsupport::kControllerPort, std::chrono::seconds(3)));
  // The settings are left as they were.
  EXPECT_EQ(ReadFile(box_.settings_path()),
            "{\n  \"selected_node_id\": 3,\n  \"route_mode\": \"RULE\"\n}\n");
  testsupport::ReapExitedChildren();
}

TEST_F(VpnCommandsTest, StatusShowsAControllerThatDoesNotAnswer) {
  SignIn();
  auto start = Corvane({"start"});
  ASSERT_EQ(start.exit_code, 0) << start;
  // Swaps the running engine for one whose controller never answers, and whose PID status must
  // then report.
  auto silent = testsupport::ReplaceWithSilentEngine(box_, engine_bin_);
  ASSERT_GT(silent.pid(), 0);
  auto status = Corvane({"status"});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_THAT(status.out, HasSubstr("VPN 状态：运行中，PID：" + std::to_string(silent.pid())));
  // The controller's failure is shown as a reason in parentheses, on the last line of the output.
  EXPECT_THAT(status.out, ::testing::ContainsRegex("当前路由模式：读取失败（.+）\n$"));
  silent.Stop();
}

TEST_F(VpnCommandsTest, RouteModeAndStatusEdges) {
  // In a fresh sandbox there is no session and no node, and the saved mode defaults to global.
  EXPECT_EQ(Corvane({"status"}).out,
            "登录状态：未登录\n默认节点：未选择\n保存的路由模式：global\nVPN 状态：未运行\n");
  // Mode names are matched without regard to case.
  EXPECT_EQ(Corvane({"route-mode", "Global"}).out, "路由模式已设置为：global\n");
  auto bad = Corvane({"route-mode", "auto"});
  EXPECT_EQ(bad.err, "路由模式只支持 rule 或 global\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(Corvane({"route-mode", "rule", "global"}).err,
            "用法：corvane route-mode rule|global\n");
  // A stale state file is cleared by status.
  WriteFile(StatePath(), R"({"pid": 0, "node_name": "x"})");
  EXPECT_THAT(Corvane({"status"}).out, HasSubstr("VPN 状态：未运行\n"));
  EXPECT_FALSE(Exists(StatePath()));
  // Rounding of the allowance follows printf: ties to even on the binary value.
  WriteFile(box_.session_path(),
            R"({"email":"e","token":"t","vip_end_time":"v","is_vip":true,"mb":0.125})", 0600);
  EXPECT_THAT(Corvane({"status"}).out, StartsWith("登录状态：e，VIP 到期：v，剩余流量：0.12 MB\n"));
  // A large allowance is shown with all its digits (2^230 here).
  WriteFile(
      box_.session_path(),
      R"({"email":"e","token":"t","vip_end_time":"v","is_vip":true,"mb":1.7254365866976409e+69})",
      0600);
  // The allowance is printed in fixed notation, so all seventy digits of 2^230 appear before
  // ".00".
  EXPECT_THAT(
      Corvane({"status"}).out,
      StartsWith("登录状态：e，VIP 到期：v，剩余流量：17254365866976409468586889655692563631127772"
                 "43042596638790631055949824.00 MB\n"));
  auto flag = Corvane({"start", "--node", "abc"});
  EXPECT_EQ(flag.exit_code, 1);
  // A flag value that does not parse fails with exit 1, followed by the usage of start.
  EXPECT_THAT(flag.err,
              StartsWith("invalid value \"abc\" for flag -node: parse error\nUsage of start:\n"));
}

TEST_F(VpnCommandsTest, StatusLeavesTheRecordAloneWhileAStartHoldsTheLock) {
  const std::string stale = R"({"pid": 0, "node_name": "x"})";
  WriteFile(StatePath(), stale);
  {
    // The test itself holds vpn.lock for this block, the way a start in progress would. The lock
    // is released at the closing brace.
    auto lock = files::LockFile(box_.state_dir() + "/vpn.lock", 0644, Context::Background());
    ASSERT_TRUE(lock);
    EXPECT_THAT(Corvane({"status"}).out, HasSubstr("VPN 状态：未运行\n"));
    // While the lock is held, status reports the VPN as not running but leaves the stale file
    // untouched.
    EXPECT_EQ(ReadFile(StatePath()), stale);
  }
  EXPECT_THAT(Corvane({"status"}).out, HasSubstr("VPN 状态：未运行\n"));
  EXPECT_FALSE(Exists(StatePath()));
}

TEST_F(VpnCommandsTest, UnprivilegedStartIsRefusedBeforeTheSession) {
  // Hands the sandbox to nobody, so the unprivileged run can reach its files.
  box_.GiveTo(testsupport::kNobody);
  auto env = Env();
  auto r = RunCorvane({"start"}, {.env = env, .run_as = testsupport::kNobody});
  EXPECT_EQ(r.exit_code, 1) << r;
  // The capability check comes first: no session exists here, yet the message names the capability
  // and the setcap command for the engine binary.
  EXPECT_EQ(r.err, "TUN 模式需要 root 或 CAP_NET_ADMIN。请运行：sudo setcap cap_net_admin+ep \"" +
                       engine_bin_ + "\"\n");
  EXPECT_FALSE(Exists(StatePath()));
}

TEST_F(VpnCommandsTest, InstallCap) {
  auto show = Corvane({"install-cap"});
  EXPECT_EQ(show.exit_code, 0) << show;
  EXPECT_EQ(show.out, "sing-box: " + engine_bin_ + "\n授权命令：sudo setcap cap_net_admin+ep \"" +
                          engine_bin_ + "\"\n如需立即执行：corvane install-cap --apply\n");
  // As root --apply runs setcap itself (no sudo), which grants the capability.
  auto apply = Corvane({"install-cap", "--apply"});
  EXPECT_EQ(apply.exit_code, 0) << apply;
  EXPECT_THAT(apply.out, ::testing::EndsWith("CAP_NET_ADMIN 已设置。\n"));
  // getcap confirms that the capability really landed on the engine binary.
  auto caps = testsupport::Run("/usr/sbin/getcap", {engine_bin_});
  EXPECT_THAT(caps.out, HasSubstr("cap_net_admin"));
  // A grant command that cannot be started fails after the two information lines.
  extra_env_ = {{"PATH", box_.Path("nobin")}};
  auto failed = Corvane({"install-cap", "--apply"});
  EXPECT_EQ(failed.exit_code, 1) << failed;
  EXPECT_THAT(failed.out, HasSubstr("授权命令："));
  EXPECT_THAT(failed.out, ::testing::Not(HasSubstr("CAP_NET_ADMIN 已设置。")));
  // One that runs and fails reports its exit status.
  WriteFile(box_.Path("failbin/setcap"), "#!/bin/sh\nexit 3\n", 0755);
  extra_env_ = {{"PATH", box_.Path("failbin") + ":/usr/bin:/bin"}};
  failed = Corvane({"install-cap", "--apply"});
  EXPECT_EQ(failed.err, "exit status 3\n") << failed;
}

}  // namespace
}  // namespace corvane
