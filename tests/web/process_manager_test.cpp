/*
 * Tests the web ProcessManager against the real program and against shell scripts, checking the
 * pid, addr and log files it keeps in the state directory, the console process it starts, and what
 * Start, Status, Stop, Restart and waitUntilReady report in each case. The fixture points HOME and
 * the XDG directories into a sandbox, and SetUp calls BecomeChildSubreaper before each test.
 * TearDown kills by process group every PID a test recorded, plus any console PID still in the pid
 * file that is this process's child. TakenPort holds a port that listens but never accepts, and
 * StatusServer answers every request with a fixed status, so readiness probing can be driven
 * without a real console.
 */
#include "web/process_manager.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/sandbox.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::FileMode;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Yields "" when the file cannot be opened, because the closed stream's buffer produces no
// characters. TearDown relies on this when no pid file exists, and isOurChild relies on it once a
// process is gone.
std::string readFileQuietly(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// True when `pid` is a child of this test process (adopted ones included).
bool isOurChild(pid_t pid) {
  std::string stat = readFileQuietly("/proc/" + std::to_string(pid) + "/stat");
  // The search uses the last ')' because the command name in parentheses may itself contain spaces
  // or ')'. For "42 (sleep) S 1000 ..." the fields after it are the state 'S' and the parent PID
  // 1000.
  std::size_t close = stat.rfind(')');
  // No ')' means the stat file was empty or unreadable, so the process does not count as a child.
  if (close == std::string::npos) return false;
  // The + 2 skips both the ')' and the space that follows it.
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent == ::getpid();
}

// True once no process of the group `pgid` is left, collecting ended children meanwhile.
bool groupGone(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reaping comes first because a zombie still belongs to its group and would make the kill
    // check below succeed.
    testsupport::ReapExitedChildren();
    // A negative PID with signal 0 only tests whether the group has a member, and failure means
    // none is left.
    if (::kill(-pgid, 0) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Returns the symlink target, or "" on any error. It is used on /proc/<pid>/fd entries to see
// where the console's standard streams point.
std::string readLink(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// A listening socket on a free loopback port that never accepts: a console cannot bind the
// port, and a probe connects but never gets an answer.
class TakenPort {
 public:
  TakenPort() {
    // Binding with port 0 lets the kernel choose a free loopback port, and getsockname reads the
    // chosen port back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A setup failure is recorded as a test failure but construction continues, leaving port_ at
      // 0 from the zeroed address.
      ADD_FAILURE() << "cannot open a loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() { ::close(fd_); }

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback server that answers every request with `status` and an empty body.
class StatusServer {
 public:
  // Members are built before the body runs, so the thread starts with listener_ already listening.
  explicit StatusServer(int status) : status_(status) {
    thread_ = std::thread([this] { Serve(); });
  }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  ~StatusServer() {
    // The loop sees stop_ within one 20 ms poll timeout. listener_ is closed only after the join,
    // because members are destroyed after the destructor body.
    stop_ = true;
    thread_.join();
  }

  int port() const { return listener_.port(); }
  int answered() const { return answered_; }

 private:
  void Serve() {
    // Polling with a 20 ms timeout, rather than blocking in accept, lets a set stop_ end the loop.
    while (!stop_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buffer[1024];
      pollfd readable{conn, POLLIN, 0};
      // The request head is only drained, never parsed, until the blank line, end of input or 1 s
      // of silence. The reply is sent in every one of these cases.
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 1000) > 0) {
        ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      // A zero Content-Length with Connection: close makes the reply complete without a body.
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
      // Counts replies, so tests can tell how many probes arrived and whether any arrived at all.
      ++answered_;
    }
  }

  int status_;
  TakenPort listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class WebProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::BecomeChildSubreaper(); }

  void TearDown() override {
    // Whatever a test left running is stopped by its PID: what it spawned itself, and a console
    // the manager recorded (only when it is our own child, so a PID written by a test is safe).
    const pid_t recorded = static_cast<pid_t>(std::atoll(readFileQuietly(pidPath()).c_str()));
    if (recorded > 1 && isOurChild(recorded)) pids_.push_back(recorded);
    for (pid_t pid : pids_) {
      ::kill(-pid, SIGKILL);
      testsupport::KillAndReap(pid);
    }
    // Collects any other children that have ended, so none remain zombies after the test.
    testsupport::ReapExitedChildren();
  }

  // A manager that starts the real program; the child's own files go into the sandbox.
  ProcessManager manager(Duration ready_timeout = Duration::zero()) const {
    // A new value is built on every call with the same state directory, so separate manager()
    // calls act on the same files, as separate commands would.
    return {.StateDir = stateDir(), .Executable = CORVANE_BINARY, .ReadyTimeout = ready_timeout};
  }
  std::string stateDir() const { return box_.Path("state/corvane"); }
  std::string pidPath() const { return stateDir() + "/web.pid"; }
  std::string addrPath() const { return stateDir() + "/web.addr"; }
  std::string logPath() const { return stateDir() + "/web.log"; }

  // A process in a group of its own that runs until it is stopped.
  pid_t spawnSleeper(std::vector<std::string> argv = {"sleep", "30"}) {
    // After Release the process is tracked only through pids_, and TearDown kills it by group. The
    // function returns -1 after a failed spawn, which has already been reported.
    auto child = process::Spawn({.argv = std::move(argv), .new_process_group = true});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return -1;
    pid_t pid = child->pid();
    child->Release();
    pids_.push_back(pid);
    return pid;
  }

  // An executable script standing in for the program: records its PID and arguments, then
  // sleeps without ever listening.
  std::string silentProgram() const {
    // $0 is the script's path, so its PID and arguments are written beside it. exec keeps the same
    // PID for sleep, so the recorded PID is the process the manager has to end.
    std::string path = box_.Path("silent-console");
    WriteFile(path,
              "#!/bin/sh\n"
              "echo $$ > \"$0.pid\"\n"
              "printf '%s\\n' \"$@\" > \"$0.args\"\n"
              "exec sleep 30\n",
              0755);
    return path;
  }

  testsupport::Sandbox box_;
  // Declared after box_, so the sandbox paths exist when these variables are set, and they are
  // restored before the sandbox is destroyed.
  testsupport::ScopedEnv env_{{"HOME", box_.home()},
                              {"XDG_CONFIG_HOME", box_.config_home()},
                              {"XDG_STATE_HOME", box_.state_home()}};
  std::vector<pid_t> pids_;
};

// The full cycle with the real program. The pid and addr files each hold one line, and the files
// and directory are 0644 and 0755. The console leads its group, reads from /dev/null, writes both
// output streams to the log, runs as "web --listen <addr>" and answers 200. Stop reports true,
// ends the console and removes both files, while the log keeps its address line.
TEST_F(WebProcessManagerTest, StartRecordsAReadyConsoleAndStopEndsIt) {
  const int port = FreeLoopbackPort();
  const std::string listen = loopback(port);
  auto started = manager().Start(listen, false);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const ProcessStatus& st = started->Status;
  EXPECT_FALSE(started->AlreadyRunning);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Addr, listen);
  EXPECT_EQ(st.PIDPath, pidPath());
  EXPECT_EQ(st.AddrPath, addrPath());
  EXPECT_EQ(st.LogPath, logPath());
  const pid_t pid = static_cast<pid_t>(st.PID);
  ASSERT_GT(pid, 1);

  EXPECT_EQ(ReadFile(pidPath()), std::to_string(pid) + "\n");
  EXPECT_EQ(ReadFile(addrPath()), listen + "\n");
  for (const auto& path : {pidPath(), addrPath(), logPath()}) EXPECT_EQ(FileMode(path), 0644);
  EXPECT_EQ(FileMode(stateDir()), 0755);

  // The console leads its own group, reads nothing from us, writes into the log, and serves.
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(readLink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(readLink(proc + "/fd/1"), logPath());
  EXPECT_EQ(readLink(proc + "/fd/2"), logPath());
  // /proc cmdline ends every argument with a NUL, so each terminator is appended explicitly. No
  // --lan appears because none was requested.
  EXPECT_EQ(ReadFile(proc + "/cmdline"),
            std::string(CORVANE_BINARY) + '\0' + "web" + '\0' + "--listen" + '\0' + listen + '\0');
  EXPECT_EQ(testsupport::HttpExchange(port, {}).status, 200);

  auto status = manager().Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->Running);
  EXPECT_EQ(status->PID, pid);
  EXPECT_EQ(status->Addr, listen);

  auto stopped = manager().Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // True means a running console was ended; StopClearsStaleFiles shows false when there was
  // nothing to end.
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(testsupport::WaitForProcessExit(pid, 2s));
  EXPECT_FALSE(Exists(pidPath()));
  EXPECT_FALSE(Exists(addrPath()));
  EXPECT_THAT(ReadFile(logPath()), HasSubstr("Corvane Web UI: http://" + listen));
}

TEST_F(WebProcessManagerTest, StartLeavesARunningConsoleUntouched) {
  const std::string listen = loopback(FreeLoopbackPort());
  auto first = manager().Start(listen, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string pid_before = ReadFile(pidPath());
  const auto mtime_before = fs::last_write_time(pidPath());

  // Another address and LAN access asked for: the running console is reported as it is.
  auto second = manager().Start("0.0.0.0:" + std::to_string(FreeLoopbackPort()), true);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->AlreadyRunning);
  EXPECT_TRUE(second->Status.Running);
  EXPECT_EQ(second->Status.PID, first->Status.PID);
  EXPECT_EQ(second->Status.Addr, listen);
  EXPECT_EQ(ReadFile(pidPath()), pid_before);
  EXPECT_EQ(ReadFile(addrPath()), listen + "\n");
  // An unchanged modification time shows the pid file was not rewritten, not merely rewritten with
  // the same content.
  EXPECT_EQ(fs::last_write_time(pidPath()), mtime_before);
}

TEST_F(WebProcessManagerTest, RefusedAddressCreatesNothing) {
  auto started = manager().Start("0.0.0.0:32080", false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan");
  // The refusal comes before anything is created, so not even the state root in the sandbox exists
  // afterwards.
  EXPECT_FALSE(Exists(box_.Path("state")));
}

TEST_F(WebProcessManagerTest, ConsoleThatExitsAtOnceFailsWithItsLog) {
  // The earlier line checks two things: the error quotes only what this console wrote, and the log
  // is appended to rather than truncated.
  WriteFile(logPath(), "earlier output\n");
  // The console cannot bind a port this listener holds, so it exits at once. taken stays in scope
  // until Start has returned.
  TakenPort taken;
  auto started = manager().Start(loopback(taken.port()), false);
  ASSERT_FALSE(started.has_value());
  // The message ends with what this console wrote, not what the log held before.
  EXPECT_THAT(started.error().message(),
              StartsWith("Web UI 已退出，请查看日志：" + logPath() + "\nCorvane Web UI: "));
  EXPECT_THAT(started.error().message(), HasSubstr("address already in use"));
  EXPECT_THAT(started.error().message(), Not(HasSubstr("earlier output")));
  EXPECT_FALSE(Exists(pidPath()));
  EXPECT_FALSE(Exists(addrPath()));
  // The log is appended to, and holds the console's own complaint.
  const std::string log = ReadFile(logPath());
  EXPECT_THAT(log, StartsWith("earlier output\n"));
  EXPECT_THAT(log, HasSubstr("address already in use"));
}

TEST_F(WebProcessManagerTest, ConsoleThatNeverAnswersIsTerminatedAfterTheDeadline) {
  const std::string program = silentProgram();
  // A 1 s deadline against a script that never listens forces the timeout path, and the pid and
  // addr files must be gone afterwards.
  ProcessManager m = manager(1s);
  m.Executable = program;
  const std::string listen = loopback(FreeLoopbackPort());
  auto started = m.Start(listen, true);
  ASSERT_FALSE(started.has_value());
  // Nothing listens, so the last probe's own failure is the cause.
  EXPECT_THAT(started.error().message(),
              StartsWith("Web UI 启动超时：Get \"http://" + listen + "/\": "));
  EXPECT_FALSE(Exists(pidPath()));
  EXPECT_FALSE(Exists(addrPath()));
  // Shows the argument order the manager passes: web, then --lan, then --listen and the address.
  EXPECT_EQ(ReadFile(program + ".args"), "web\n--lan\n--listen\n" + listen + "\n");
  const pid_t pid = std::atoi(ReadFile(program + ".pid").c_str());
  ASSERT_GT(pid, 1);
  // Adding it to pids_ lets TearDown kill it if the manager left it running.
  pids_.push_back(pid);
  EXPECT_TRUE(testsupport::WaitForProcessExit(pid, 2s)) << "the console was not sent SIGTERM";
}

// Answers below 500 count as ready, redirects and client errors included, while 500 and 503 keep
// probing until the 400 ms deadline. The wait receives this process's own PID as the console so
// the exit check never ends the wait early.
TEST_F(WebProcessManagerTest, WaitUntilReadyJudgesTheAnswer) {
  // The answering server runs in this process, so this process stands for the console.
  const pid_t console = ::getpid();
  struct Case {
    int status;
    bool ready;
  };
  for (const Case& c : {Case{200, true}, Case{302, true}, Case{404, true}, Case{499, true},
                        Case{500, false}, Case{503, false}}) {
    // A new server for each case gives each one a fresh port and its own answer count.
    StatusServer server(c.status);
    auto waited = manager(400ms).waitUntilReady(console, loopback(server.port()));
    EXPECT_EQ(waited.has_value(), c.ready) << c.status;
    if (!c.ready) {
      ASSERT_FALSE(waited.has_value());
      // The last probe got an answer, so there is no cause to show.
      EXPECT_EQ(waited.error().message(), "Web UI 启动超时") << c.status;
      // More than one answer shows that a 5xx reply leads to another probe rather than ending the
      // wait.
      EXPECT_GT(server.answered(), 1) << "probes are repeated until the deadline";
    }
  }
}

// An ended console must make waitUntilReady fail with the exit message before any probe is sent,
// even though the server would answer 200.
TEST_F(WebProcessManagerTest, WaitUntilReadyTestsForExitBeforeProbing) {
  StatusServer server(200);
  auto child = process::Spawn({.argv = {"true"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  child->Release();
  // Ended but not collected: it still counts as exited.
  std::this_thread::sleep_for(200ms);
  auto waited = manager(2s).waitUntilReady(pid, loopback(server.port()));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "Web UI 已退出，请查看日志：" + logPath());
  EXPECT_EQ(server.answered(), 0);
}

// Each case rebuilds the state directory and writes the two files as given, and Status must leave
// exactly those files in place. A pid that is missing, non-numeric, zero, negative, empty or too
// large yields PID 0 and no address. A dead PID is reported, not running, with its trimmed
// address. A live PID is running, with an empty address when no addr file exists.
TEST_F(WebProcessManagerTest, StatusReadsTheFilesAndNeverRemovesThem) {
  // A live process that looks like the recorded console.
  const pid_t live =
      spawnSleeper({"/bin/sh", "-c", "sleep 30; :", "web", "--listen", "localhost:8"});
  auto dead_child = process::Spawn({.argv = {"true"}});
  ASSERT_TRUE(dead_child.has_value());
  // Waiting on it at once leaves a PID whose process has ended, for the dead-PID case.
  ASSERT_TRUE(dead_child->Wait().has_value());
  const std::string dead = std::to_string(dead_child->pid());

  struct Case {
    std::string pid_file;  // the file's content, or `none` for no file
    std::string addr_file;
    bool running;
    std::int64_t pid;
    std::string addr;
  };
  const std::string none = "<none>";
  const std::vector<Case> cases = {
      {none, "127.0.0.1:1\n", false, 0, ""},
      {"abc\n", "127.0.0.1:1\n", false, 0, ""},
      {"0\n", "127.0.0.1:1\n", false, 0, ""},
      {"-7\n", "127.0.0.1:1\n", false, 0, ""},
      {"", "127.0.0.1:1\n", false, 0, ""},
      {"99999999999999999999\n", "127.0.0.1:1\n", false, 0, ""},
      {dead + "\n", " 127.0.0.1:1 \n", false, dead_child->pid(), "127.0.0.1:1"},
      {" " + std::to_string(live) + " \n", none, true, live, ""},
      {std::to_string(live) + "\n", "localhost:8\n", true, live, "localhost:8"},
  };
  // The stand-in runs the shell, so the shell is the console's program here.
  ProcessManager shell_console = manager();
  shell_console.Executable = "/bin/sh";
  for (const Case& c : cases) {
    // Clearing the directory keeps one case's files from leaking into the next.
    std::filesystem::remove_all(stateDir());
    if (c.pid_file != none) WriteFile(pidPath(), c.pid_file);
    if (c.addr_file != none) WriteFile(addrPath(), c.addr_file);
    auto status = shell_console.Status();
    ASSERT_TRUE(status.has_value()) << c.pid_file << ": " << status.error().message();
    EXPECT_EQ(status->Running, c.running) << c.pid_file;
    EXPECT_EQ(status->PID, c.pid) << c.pid_file;
    EXPECT_EQ(status->Addr, c.addr) << c.pid_file;
    EXPECT_EQ(status->LogPath, logPath());
    EXPECT_EQ(Exists(pidPath()), c.pid_file != none) << c.pid_file;
    EXPECT_EQ(Exists(addrPath()), c.addr_file != none) << c.pid_file;
  }
}

// A directory in place of either file makes Status fail with a read error naming that path.
TEST_F(WebProcessManagerTest, StatusFailsOnUnreadableFiles) {
  fs::create_directories(pidPath());
  auto status = manager().Status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "read " + pidPath() + ": is a directory");

  // The directory must be removed before a regular file can take its path. A valid pid, this
  // process's own, lets the read reach the addr file.
  fs::remove(pidPath());
  WriteFile(pidPath(), std::to_string(::getpid()) + "\n");
  fs::create_directories(addrPath());
  status = manager().Status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "read " + addrPath() + ": is a directory");
}

// A pid file with no usable PID makes Stop report false, yet it still removes both state files and
// leaves the log untouched.
TEST_F(WebProcessManagerTest, StopClearsStaleFiles) {
  for (const std::string pid_file : {"abc\n", "0\n"}) {
    WriteFile(pidPath(), pid_file);
    WriteFile(addrPath(), "127.0.0.1:1\n");
    WriteFile(logPath(), "kept\n");
    auto stopped = manager().Stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_FALSE(*stopped) << pid_file;
    EXPECT_FALSE(Exists(pidPath())) << pid_file;
    EXPECT_FALSE(Exists(addrPath())) << pid_file;
    EXPECT_EQ(ReadFile(logPath()), "kept\n");
  }
}

// The shell and its background sleep both ignore SIGTERM, because an ignored disposition is
// inherited by the child. Stop must therefore wait out its grace period, measured here as at least
// 4.5 s, and then SIGKILL the whole group.
TEST_F(WebProcessManagerTest, StopKillsAConsoleThatIgnoresTerm) {
  // A shell that ignores SIGTERM, with a child in its group that does too.
  const std::string ready = box_.Path("trap-set");
  const pid_t stubborn =
      spawnSleeper({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo > \"$0\"; wait", ready, "web",
                    "--listen", "127.0.0.1:1"});
  // Polls for up to 250 × 20 ms = 5 s.
  for (int i = 0; i < 250 && !Exists(ready); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Exists(ready));
  WriteFile(pidPath(), std::to_string(stubborn) + "\n");
  WriteFile(addrPath(), "127.0.0.1:1\n");
  const auto begin = std::chrono::steady_clock::now();
  ProcessManager shell_console = manager();
  shell_console.Executable = "/bin/sh";  // the stand-in's program
  auto stopped = shell_console.Stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_GE(took, 4500ms) << "the grace period was cut short";
  // Checking the group rather than the leader also covers the background sleep.
  EXPECT_TRUE(groupGone(stubborn, 2s)) << "the group survived SIGKILL";
  EXPECT_FALSE(Exists(pidPath()));
  EXPECT_FALSE(Exists(addrPath()));
}

TEST_F(WebProcessManagerTest, RestartStopsTheOldConsoleAndStartsANewOne) {
  const std::string first_listen = loopback(FreeLoopbackPort());
  // With nothing running, Restart stops nothing, so StoppedOld is false. The second Restart must
  // end that console and start a new one on the new address.
  auto fresh = manager().Restart(first_listen, false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_FALSE(fresh->StoppedOld);
  EXPECT_TRUE(fresh->Status.Running);
  const pid_t old_pid = static_cast<pid_t>(fresh->Status.PID);

  const std::string second_listen = loopback(FreeLoopbackPort());
  auto again = manager().Restart(second_listen, false);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->StoppedOld);
  EXPECT_NE(again->Status.PID, old_pid);
  EXPECT_EQ(again->Status.Addr, second_listen);
  EXPECT_TRUE(testsupport::WaitForProcessExit(old_pid, 2s));
  EXPECT_TRUE(process::isProcessRunning(again->Status.PID));
  EXPECT_EQ(ReadFile(addrPath()), second_listen + "\n");
  // Both starts wrote into the same log, in order.
  const std::string log = ReadFile(logPath());
  // Both starts wrote to one log, so the first address must appear before the second.
  EXPECT_LT(log.find(first_listen), log.find(second_listen)) << log;
}

}  // namespace
}  // namespace corvane::web
