// `corvane run` as the real binary against the fake account service and the stand-in engine:
// engines that die or hang come back with their route mode, a crash loop ends the run, and the
// other commands find and stop what it supervises. Timings are scaled down with
// CORVANE_RUN_TIME_SCALE.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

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

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::BackgroundProcess;
using testsupport::RunResult;

constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
constexpr const char* kConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"socks","server":"127.0.0.1","server_port":1080}}})";
constexpr int kGaveUpStatus = 3;

// Polls `condition` every 50 ms until it holds or `limit` has passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class SupervisorTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    extra_env_["CORVANE_RUN_TIME_SCALE"] = "0.03";
    account_.Answer("POST", "/node/vip-connection-info/v2", 200, kConnectionAnswer);
    testsupport::WriteFile(box_.session_path(), kSession, 0600);
    testsupport::WriteFile(box_.settings_path(), R"({"selected_node_id":7,"route_mode":"rule"})");
  }

  void TearDown() override {
    if (run_.pid() > 0) run_.Stop();
    VpnTest::TearDown();
  }

  // Starts `corvane run` in the background and waits until it has recorded itself.
  void StartRun() {
    run_ = BackgroundProcess::Start(CORVANE_BINARY, {"run"}, {.env = Env()}, box_.Path("run.out"),
                                    box_.Path("run.err"));
    ASSERT_TRUE(Eventually([&] { return SupervisorPID() == run_.pid(); }, 15s)) << RunErr();
  }

  std::optional<json::Value> State() const {
    const std::string path = box_.state_dir() + "/vpn-state.json";
    if (!testsupport::Exists(path)) return std::nullopt;
    auto value = json::Parse(testsupport::ReadFile(path));
    return value ? std::optional<json::Value>(*value) : std::nullopt;
  }
  static std::int64_t Number(const json::Value* v) {
    return v == nullptr ? -1 : std::stoll(v->number_literal());
  }
  pid_t EnginePID() const {
    auto state = State();
    return state ? static_cast<pid_t>(Number(state->Find("pid"))) : -1;
  }
  pid_t SupervisorPID() const {
    auto state = State();
    const json::Value* supervisor = state ? state->Find("supervisor") : nullptr;
    return supervisor ? static_cast<pid_t>(Number(supervisor->Find("pid"))) : -1;
  }
  std::int64_t Restarts() const {
    auto state = State();
    const json::Value* supervisor = state ? state->Find("supervisor") : nullptr;
    return supervisor ? Number(supervisor->Find("restarts")) : -1;
  }
  std::string RunErr() const { return testsupport::ReadFile(box_.Path("run.err")); }

  // How often every connection was closed, and how many of those closings a health check
  // followed.
  std::pair<int, int> Closings() const {
    int closes = 0, checked = 0;
    for (const auto& r : testsupport::ReadControllerRecord(box_.Path("controller.log"))) {
      if (r.method == "DELETE" && r.path == "/connections") ++closes;
      if (closes > 0 && r.method == "GET" && r.path == "/configs") checked = closes;
    }
    return {closes, checked};
  }

  // PATCH requests that set the route mode, in order.
  int ModeSettings() const {
    int count = 0;
    for (const auto& r : testsupport::ReadControllerRecord(box_.Path("controller.log"))) {
      if (r.method == "PATCH" && r.body == R"({"mode":"rule"})") ++count;
    }
    return count;
  }

  // Waits for the engine to be replaced by a healthy new one with the route mode set again.
  void ExpectRestartedFrom(pid_t old_engine, int modes_before) {
    ASSERT_TRUE(Eventually(
        [&] {
          return Restarts() == 1 && EnginePID() != old_engine && ModeSettings() > modes_before;
        },
        20s))
        << RunErr();
    EXPECT_EQ(kill(EnginePID(), 0), 0);
  }

  BackgroundProcess run_;
};

TEST_F(SupervisorTest, KilledEngineComesBackAndStopFromAnotherProcessEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  EXPECT_EQ(testsupport::ReadFile(box_.Path("run.out")),
            "VPN 已启动，节点：Tokyo，路由模式：rule\n");
  auto status = Corvane({"status"});
  EXPECT_THAT(status.out,
              HasSubstr(fmt::format("守护进程：运行中，PID：{}\n自动重启：0 次，最近一次：无\n",
                                    run_.pid())));

  const pid_t first = EnginePID();
  const int modes = ModeSettings();
  ASSERT_EQ(modes, 1);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectRestartedFrom(first, modes));
  EXPECT_THAT(Corvane({"status"}).out, HasSubstr("自动重启：1 次，最近一次：2"));

  // Another start or run finds the VPN running and supervised.
  EXPECT_THAT(Corvane({"start"}).err, HasSubstr("VPN 已在运行"));
  auto second = Corvane({"run"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr(fmt::format("守护运行，PID：{}", run_.pid())));

  const pid_t engine = EnginePID();
  auto stop = Corvane({"stop"});
  EXPECT_EQ(stop.out, "VPN 已停止。\n") << stop;
  ASSERT_TRUE(run_.WaitForExit(10s));
  EXPECT_TRUE(WIFEXITED(*run_.wait_status()) && WEXITSTATUS(*run_.wait_status()) == 0);
  EXPECT_TRUE(testsupport::WaitForProcessExit(engine, 5s));
  EXPECT_FALSE(State());
}

TEST_F(SupervisorTest, HangingControllerCountsAsFailure) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const pid_t first = EnginePID();
  const int modes = ModeSettings();
  // A stopped engine still has its sockets: the controller accepts and never answers.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectRestartedFrom(first, modes));
  EXPECT_TRUE(testsupport::WaitForProcessExit(first, 10s));
  EXPECT_THAT(RunErr(), HasSubstr("控制接口连续 3 次检查失败"));
}

TEST_F(SupervisorTest, CrashLoopGivesUpWithItsStatusAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  // From now on every start of the engine fails at once.
  const std::string engine = box_.Path("engine/sing-box");
  ASSERT_TRUE(files::Remove(engine));
  testsupport::WriteFile(engine, "#!/bin/sh\necho 'FATAL broken engine'\nexit 1\n", 0755);
  ASSERT_EQ(kill(EnginePID(), SIGKILL), 0);

  ASSERT_TRUE(run_.WaitForExit(60s)) << RunErr();
  ASSERT_TRUE(WIFEXITED(*run_.wait_status()));
  EXPECT_EQ(WEXITSTATUS(*run_.wait_status()), kGaveUpStatus);
  EXPECT_THAT(RunErr(), HasSubstr("失败 10 次，已停止守护"));
  EXPECT_THAT(RunErr(), HasSubstr("sing-box 日志：\n"));
  EXPECT_THAT(RunErr(), HasSubstr("FATAL broken engine"));
  // After three failed restarts in a row the node was fetched again.
  int fetches = 0;
  for (const auto& r : account_.Requests()) fetches += r.target == "/node/vip-connection-info/v2";
  EXPECT_GE(fetches, 2);
  EXPECT_FALSE(State());
}

TEST_F(SupervisorTest, SigtermLeavesNothingAndNotificationsArrive) {
  files::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX};
  const std::string path = box_.Path("notify.sock");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  extra_env_["NOTIFY_SOCKET"] = path;
  extra_env_["WATCHDOG_USEC"] = "200000";

  ASSERT_NO_FATAL_FAILURE(StartRun());
  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) {
    char buffer[512];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got < 0) break;
    messages.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "READY=1\nSTATUS=VPN 运行中，节点：Tokyo");
  EXPECT_THAT(messages, ::testing::Contains("WATCHDOG=1"));

  const pid_t engine = EnginePID();
  ASSERT_EQ(kill(run_.pid(), SIGTERM), 0);
  ASSERT_TRUE(run_.WaitForExit(10s));
  EXPECT_TRUE(WIFEXITED(*run_.wait_status()) && WEXITSTATUS(*run_.wait_status()) == 0);
  EXPECT_TRUE(testsupport::WaitForProcessExit(engine, 5s));
  EXPECT_FALSE(State());
}

TEST_F(SupervisorTest, EngineOfAKilledSupervisorIsStillFoundAndStopped) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const pid_t engine = EnginePID();
  ASSERT_EQ(kill(run_.pid(), SIGKILL), 0);
  ASSERT_TRUE(run_.WaitForExit(5s));

  auto status = Corvane({"status"});
  EXPECT_THAT(status.out, HasSubstr(fmt::format("VPN 状态：运行中，PID：{}", engine)));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr("守护进程")));
  EXPECT_EQ(Corvane({"stop"}).out, "VPN 已停止。\n");
  EXPECT_TRUE(testsupport::WaitForProcessExit(engine, 5s));
  EXPECT_FALSE(State());
}

// True when the only interface is the loopback: a network namespace of the test's own, whose
// addresses and routes a test may change.
bool OnlyLoopback() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool only_lo = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
    only_lo &= std::strcmp(n->if_name, "lo") == 0;
  if_freenameindex(names);
  return only_lo;
}

// Runs `ip` with the words of `args`.
testsupport::RunResult Ip(const std::string& args) {
  std::vector<std::string> argv;
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  return testsupport::Run("/usr/sbin/ip", argv);
}

// Settling takes 45 ms at the tests' scale; a change that should close nothing gets 20 times
// that to show it does not.
constexpr auto kQuiet = 900ms;

TEST_F(SupervisorTest, NetworkChangesCloseConnectionsThenCheckHealth) {
  if (!OnlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_NO_FATAL_FAILURE(StartRun());
  std::this_thread::sleep_for(kQuiet);
  ASSERT_EQ(Closings().first, 0) << RunErr();

  const struct {
    const char* args;
    bool closes;
  } steps[] = {
      {"addr add 10.77.0.1/32 dev lo", true},
      // The same address again (a lease renewed) is no change.
      {"addr replace 10.77.0.1/32 dev lo", false},
      {"route add default dev lo metric 7", true},
      {"route add 10.88.0.0/16 dev lo", false},
      {"route add default dev lo metric 7 table 2022", false},
      {"addr del 10.77.0.1/32 dev lo", true},
  };
  int expected = 0;
  for (const auto& step : steps) {
    ASSERT_EQ(Ip(step.args).exit_code, 0) << step.args;
    expected += step.closes;
    if (step.closes) {
      EXPECT_TRUE(Eventually(
          [&] {
            return Closings() == std::pair{expected, expected};
          },
          10s))
          << step.args << "\n"
          << RunErr();
    } else {
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(Closings().first, expected) << step.args;
    }
  }
  EXPECT_THAT(RunErr(), HasSubstr("网络已变化，已关闭 sing-box 的现有连接"));
  EXPECT_EQ(Restarts(), 0);
}

TEST_F(SupervisorTest, TunnelInterfaceChangesCloseNothing) {
  if (!OnlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_NO_FATAL_FAILURE(StartRun());
  if (Ip("tuntap add mode tun name cvt0").exit_code != 0) GTEST_SKIP() << "no TUN devices here";
  // What the engine does to its own interface at each start.
  for (const char* args :
       {"addr add 10.66.0.1/30 dev cvt0", "link set cvt0 up", "route add default dev cvt0 metric 5",
        "route add default dev cvt0 table 2022", "link del cvt0"}) {
    ASSERT_EQ(Ip(args).exit_code, 0) << args;
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Closings().first, 0) << RunErr();
  // The watch still works: the next real change is seen.
  ASSERT_EQ(Ip("addr add 10.77.0.1/32 dev lo").exit_code, 0);
  EXPECT_TRUE(Eventually([&] { return Closings().first == 1; }, 10s)) << RunErr();
}

// A bus of the test's own, where anyone may own any name.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

TEST_F(SupervisorTest, ResumeAnnouncedByTheLoginManagerClosesConnections) {
  const std::string socket = box_.Path("bus.sock");
  testsupport::WriteFile(box_.Path("bus.conf"), fmt::format(kBusConfig, socket));
  auto bus = BackgroundProcess::Start("/usr/bin/dbus-daemon",
                                      {"--nofork", "--config-file=" + box_.Path("bus.conf")}, {},
                                      box_.Path("bus.out"), box_.Path("bus.err"));
  ASSERT_TRUE(Eventually([&] { return testsupport::Exists(socket); }, 10s))
      << testsupport::ReadFile(box_.Path("bus.err"));
  extra_env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket;
  ASSERT_NO_FATAL_FAILURE(StartRun());
  // Goes to sleep and wakes up, as the login manager or (with --impostor) as anyone else.
  auto announce = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(),
                 {CORVANE_SOURCE_DIR "/tests/fakes/fake_logind.py", "unix:path=" + socket});
    return testsupport::Run("/usr/bin/python3", flags, {.timeout = 20s});
  };

  // Any client may send a signal of that name: only the login manager's counts.
  auto impostor = announce({"--impostor"});
  ASSERT_EQ(impostor.exit_code, 0) << impostor;
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(Closings().first, 0) << RunErr();

  auto resume = announce({});
  ASSERT_EQ(resume.exit_code, 0) << resume;
  EXPECT_TRUE(Eventually([&] { return Closings() == std::pair{1, 1}; }, 10s)) << RunErr();
  EXPECT_THAT(RunErr(), HasSubstr("系统已唤醒，已关闭 sing-box 的现有连接"));
}

}  // namespace
}  // namespace corvane
