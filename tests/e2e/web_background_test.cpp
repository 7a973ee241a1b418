// The background web console commands (web start, status, restart, stop), run as the real binary.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::FileMode;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

// The parent of `pid` as /proc tells it; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
  // /proc/<pid>/stat holds "pid (comm) state ppid ...". comm may itself contain spaces or ")", so
  // the fields are read after the last ")". "1234 (corvane) S 1 ..." yields state S and parent 1.
  // A process that is gone gives an empty line and so 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Tracks every console PID a test reads from web.pid, so that TearDown can stop any that a failed
// test leaves running.
class WebBackgroundTest : public ::testing::Test {
 protected:
  // As a child subreaper, the test process inherits consoles whose launching command has exited.
  // This is what lets TearDown recognise them by their parent.
  void SetUp() override { testsupport::BecomeChildSubreaper(); }

  void TearDown() override {
    // A console a failed test left behind is stopped by its PID. Started by a command that has
    // ended, it is our adopted child; a PID that names anything else is left alone.
    for (pid_t pid : seen_) {
      // The check pid > 1 skips the 0 that atoi makes of unreadable PID files, as well as init.
      if (pid > 1 && parentOf(pid) == ::getpid()) testsupport::KillAndReap(pid);
    }
    testsupport::ReapExitedChildren();
  }

  RunResult Corvane(const std::vector<std::string>& args) {
    return RunCorvane(args, {.env = box_.Env()});
  }

  std::string stateDir() const { return box_.state_dir(); }
  std::string pidFile() const { return stateDir() + "/web.pid"; }
  std::string addrFile() const { return stateDir() + "/web.addr"; }
  std::string logFile() const { return stateDir() + "/web.log"; }
  // The log path line that status, start and restart end their output with.
  std::string logLine() const { return "日志：" + logFile() + "\n"; }

  // The PID in web.pid, remembered so that TearDown can stop it.
  pid_t recordedPID() {
    // atoi stops at the trailing newline; a file that does not hold a number yields 0.
    pid_t pid = std::atoi(ReadFile(pidFile()).c_str());
    seen_.push_back(pid);
    return pid;
  }

  std::string started(pid_t pid, const std::string& listen) const {
    return "Web UI 已后台启动，PID：" + std::to_string(pid) + "，地址：http://" + listen + "\n";
  }

  testsupport::Sandbox box_;
  std::vector<pid_t> seen_;
};

TEST_F(WebBackgroundTest, StartStatusRestartStop) {
  RunResult r = Corvane({"web", "status"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 状态：未运行\n" + logLine());

  // A restart with nothing running only starts.
  const int first_port = FreeLoopbackPort();
  // A port that is free right now, so the console can bind it.
  const std::string first = "127.0.0.1:" + std::to_string(first_port);
  r = Corvane({"web", "restart", "--listen", first});
  ASSERT_EQ(r.exit_code, 0) << r;
  const pid_t first_pid = recordedPID();
  EXPECT_EQ(r.out, started(first_pid, first) + logLine());
  EXPECT_THAT(r.err, IsEmpty());
  // web.pid holds the PID and a newline, and web.addr holds the listen address.
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(first_pid) + "\n");
  EXPECT_EQ(ReadFile(addrFile()), first + "\n");
  EXPECT_EQ(FileMode(pidFile()), 0644);
  EXPECT_EQ(FileMode(addrFile()), 0644);
  EXPECT_EQ(FileMode(logFile()), 0644);
  // It outlived the command, leads its own group and serves the page.
  EXPECT_TRUE(process::isProcessRunning(first_pid));
  // The process group equals the PID, so the console leads its own group.
  EXPECT_EQ(::getpgid(first_pid), first_pid);
  EXPECT_EQ(testsupport::HttpExchange(first_port, {}).status, 200);

  // Asking for another address reports the running console, and only that.
  r = Corvane({"web", "start", "--listen", "127.0.0.1:" + std::to_string(FreeLoopbackPort())});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 已在运行，PID：" + std::to_string(first_pid) + "，地址：http://" +
                       first + "\n");
  EXPECT_EQ(ReadFile(addrFile()), first + "\n");

  r = Corvane({"web", "status"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 状态：运行中，PID：" + std::to_string(first_pid) + "，地址：http://" +
                       first + "\n" + logLine());

  // localhost counts as a loopback host for the listen check.
  const std::string second = "localhost:" + std::to_string(FreeLoopbackPort());
  r = Corvane({"web", "restart", "--listen", second});
  ASSERT_EQ(r.exit_code, 0) << r;
  const pid_t second_pid = recordedPID();
  EXPECT_EQ(r.out, "Web UI 已停止旧进程。\n" + started(second_pid, second) + logLine());
  // restart reports that it stopped the old console, and that console must actually end within two
  // seconds.
  EXPECT_TRUE(testsupport::WaitForProcessExit(first_pid, 2s));
  EXPECT_TRUE(process::isProcessRunning(second_pid));

  r = Corvane({"web", "stop"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 已停止。\n");
  EXPECT_TRUE(testsupport::WaitForProcessExit(second_pid, 2s));
  // stop removes the PID and address files but keeps the log.
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_FALSE(Exists(addrFile()));

  r = Corvane({"web", "stop"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 未运行。\n");
  // Every start appended to the one log.
  const std::string log = ReadFile(logFile());
  // If the first address were missing, find would return npos and the comparison would fail.
  EXPECT_LT(log.find("http://" + first), log.find("http://" + second)) << log;
}

TEST_F(WebBackgroundTest, AnotherUsersConsoleIsNeverTakenForTheirOwn) {
  const std::string listen = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ASSERT_EQ(Corvane({"web", "start", "--listen", listen}).exit_code, 0);
  const pid_t pid = recordedPID();
  // Handing the sandbox to nobody leaves root's console running. Only the files change hands.
  box_.GiveTo(testsupport::kNobody);
  const testsupport::RunOptions as_nobody{.env = box_.Env(), .run_as = testsupport::kNobody};

  // The files name root's console; for nobody it is somebody else's process, never signalled.
  RunResult r = RunCorvane({"web", "status"}, as_nobody);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 状态：未运行\n" + logLine());
  r = RunCorvane({"web", "stop"}, as_nobody);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "Web UI 未运行。\n");
  EXPECT_TRUE(process::isProcessRunning(pid));

  // Root in turn refuses a state directory that now belongs to nobody.
  r = Corvane({"web", "stop"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.err, "目录 " + stateDir() +
                       " 不属于当前用户，其他用户可以替换其中的文件；请删除它或改用自己的目录\n");
  EXPECT_TRUE(process::isProcessRunning(pid));
}

TEST_F(WebBackgroundTest, StartOnATakenPortReportsTheLog) {
  // Binding to port 0 on loopback lets the kernel pick a free port. getsockname reads that port
  // back, and the socket keeps it taken while the command runs.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(holder, 16), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  RunResult r = Corvane({"web", "start", "--listen", listen});
  ::close(holder);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_THAT(r.out, IsEmpty());
  // The failure shows the console's own complaint from the log.
  EXPECT_THAT(r.err, StartsWith("Web UI 已退出，请查看日志：" + logFile() + "\n"));
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_FALSE(Exists(addrFile()));
  EXPECT_THAT(ReadFile(logFile()), HasSubstr("address already in use"));
}

TEST_F(WebBackgroundTest, StaleFilesShowAsNotRunningUntilStopClearsThem) {
  // A process that ran `true` and was waited for has exited, so its PID names no console.
  auto dead = process::Spawn({.argv = {"true"}});
  ASSERT_TRUE(dead.has_value());
  ASSERT_TRUE(dead->Wait().has_value());
  for (const std::string& pid_file :
       {std::string("garbage\n"), std::to_string(dead->pid()) + "\n"}) {
    WriteFile(pidFile(), pid_file);
    WriteFile(addrFile(), "127.0.0.1:1\n");
    RunResult r = Corvane({"web", "status"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "Web UI 状态：未运行\n" + logLine()) << pid_file;
    // status only reports; it leaves stale files in place.
    EXPECT_TRUE(Exists(pidFile())) << "status removed " << pid_file;

    r = Corvane({"web", "stop"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "Web UI 未运行。\n") << pid_file;
    // stop is what clears stale PID and address files.
    EXPECT_FALSE(Exists(pidFile())) << pid_file;
    EXPECT_FALSE(Exists(addrFile())) << pid_file;
  }
}

TEST_F(WebBackgroundTest, RefusedArgumentsCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string loopback_only =
      "Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan\n";
  // The flag help, printed on standard error for an unknown flag and for -h.
  const std::string listing =
      "  -json\n"
      "    \t以 JSON 输出结果\n"
      "  -lan\n"
      "    \t允许局域网访问\n"
      "  -listen string\n"
      "    \t监听地址 (default \"127.0.0.1:32080\")\n";
  const std::vector<Case> cases = {
      {{"web", "start", "--listen", "0.0.0.0:32080"}, loopback_only},
      {{"web", "restart", "--listen", "192.168.1.5:32080"}, loopback_only},
      {{"web", "start", "--bogus"},
       "flag provided but not defined: -bogus\nUsage of web start:\n" + listing +
           "flag provided but not defined: -bogus\n"},
      {{"web", "restart", "-h"}, "Usage of web restart:\n" + listing + "flag: help requested\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Corvane(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[2] << "\n" << r;
    EXPECT_THAT(r.out, IsEmpty()) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
    // A refused command must not even create the state home.
    EXPECT_FALSE(Exists(box_.state_home())) << c.args[2];
  }
}

}  // namespace
}  // namespace corvane
