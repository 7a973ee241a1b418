/*
 * Tests the process helpers against real programs: liveness checks, signals to a child's group,
 * what Spawn applies and refuses, the status that Exited and Wait report, and RunAndCollect with
 * and without limits. The fixture makes the test process a child subreaper and creates a temporary
 * directory for each test. MustSpawn records every child, so TearDown can kill it or its group and
 * collect whatever has ended, including grandchildren handed back through the subreaper. Several
 * tests use short sleeps and polling, so they depend on timing.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace corvane::process {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Grandchildren that lose their parent come back to us, so they can be collected below.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // mkdtemp fills in the XXXXXX part in place, so afterwards `pattern` holds the name of the
    // directory it created.
    char pattern[] = "/tmp/process-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      // A negative PID signals the whole group; if that fails, as it does for a child that leads
      // no group, the child alone is killed.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    }
    // WNOHANG collects only children that have already ended, reparented grandchildren included;
    // none are waited for.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(dir_);
  }

  // On failure the test gets a default Child and nothing is recorded for TearDown, so the test
  // goes on after the failed expectation.
  Child MustSpawn(SpawnOptions options) {
    Result<Child> child = Spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return Child();
    started_.push_back(child->pid());
    return std::move(*child);
  }

  std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until `pid` no longer counts as running, up to `limit`.
  static bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
    // Polls every 20 ms and checks once more after the deadline, so a process gone right at the
    // limit still counts.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!isProcessRunning(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !isProcessRunning(pid);
  }

  fs::path dir_;
  std::vector<pid_t> started_;
};

TEST_F(ProcessTest, RunningTellsLiveFromInvalidGoneAndZombie) {
  // Zero, negative PIDs and a value far beyond any PID all count as not running.
  EXPECT_TRUE(isProcessRunning(getpid()));
  EXPECT_FALSE(isProcessRunning(0));
  EXPECT_FALSE(isProcessRunning(-5));
  EXPECT_FALSE(isProcessRunning(std::int64_t{1} << 40));
  // PID 1 belongs to root or to us; either way it counts as running (EPERM is alive).
  EXPECT_TRUE(isProcessRunning(1));

  Child child = MustSpawn({.argv = {"/bin/true"}});
  // Unreaped, the child is a zombie: ended, so not running.
  EXPECT_TRUE(WaitGone(child.pid(), std::chrono::seconds(5)));
  // Signal 0 still succeeds on a zombie, so isProcessRunning has to tell a zombie from a live
  // process by more than kill.
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "still a zombie, not yet collected";
  EXPECT_TRUE(child.Exited());
  EXPECT_FALSE(isProcessRunning(child.pid()));
}

TEST_F(ProcessTest, OtherUsersProcessCountsAsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  Child sleeper = MustSpawn({.argv = {"sleep", "30"}, .new_process_group = true});
  // Ask from an unprivileged process, for which signal 0 to our child fails with EPERM.
  pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // The child drops its group and user to an unprivileged ID, so it may no longer signal the
    // child run as root.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    bool denied = ::kill(sleeper.pid(), 0) != 0 && errno == EPERM;
    // Exit code 3 means the setup did not give EPERM; otherwise 0 or 1 reports what
    // isProcessRunning said.
    _exit(!denied ? 3 : isProcessRunning(sleeper.pid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not seen as running; 2/3: could not set up";
}

TEST_F(ProcessTest, TerminateReachesTheWholeGroup) {
  fs::path pidfile = dir_ / "grandchild.pid";
  Child child =
      MustSpawn({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"},
                 .new_process_group = true});
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  std::string grandchild;
  // Polls for up to 2 seconds (100 tries of 20 ms) until the shell has written the file.
  for (int i = 0; i < 100 && grandchild.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    grandchild = ReadFile(pidfile);
  }
  ASSERT_FALSE(grandchild.empty());
  pid_t grandchild_pid = std::stoi(grandchild);

  ASSERT_TRUE(terminateProcessGroup(child.pid()).has_value());
  Result<int> status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // The grandchild is not the test's own child, so it is only watched until it no longer counts as
  // running.
  EXPECT_TRUE(WaitGone(grandchild_pid, std::chrono::seconds(5)));
}

TEST_F(ProcessTest, KillEndsAProcessThatIgnoresTerm) {
  Child child = MustSpawn({.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"},
                           .new_process_group = true});
  // The pause lets the shell install its trap before TERM arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(terminateProcessGroup(child.pid()).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // TERM is ignored, so the child is still alive and only the group kill that follows ends it.
  EXPECT_FALSE(child.Exited());
  ASSERT_TRUE(killProcessGroup(child.pid()).has_value());
  Result<int> status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(DescribeWaitStatus(*status), "signal: killed");
}

TEST_F(ProcessTest, SignallingFallsBackToThePidAndIgnoresGoneProcesses) {
  // Not a group leader: the group signal fails with ESRCH, which counts as success.
  Child child = MustSpawn({.argv = {"sleep", "30"}});
  EXPECT_TRUE(terminateProcessGroup(child.pid()).has_value());

  Child gone = MustSpawn({.argv = {"/bin/true"}});
  // Once Wait has collected it, the PID is gone; signalling it, to the group or the PID, still
  // counts as success.
  ASSERT_TRUE(gone.Wait().has_value());
  EXPECT_TRUE(terminateProcessGroup(gone.pid()).has_value());
  EXPECT_TRUE(killProcessGroup(gone.pid()).has_value());
}

TEST_F(ProcessTest, RefusesToSignalGroupsThatMeanOurselvesOrEveryone) {
  // These values are refused with an "invalid argument" error by both calls; the check below shows
  // the test process was not signalled.
  for (std::int64_t pid : {std::int64_t{-3}, std::int64_t{0}, std::int64_t{1}}) {
    Result<void> st = terminateProcessGroup(pid);
    ASSERT_FALSE(st.has_value()) << pid;
    EXPECT_THAT(st.error().message(), HasSubstr("invalid argument")) << pid;
    EXPECT_FALSE(killProcessGroup(pid).has_value()) << pid;
  }
  // We are still here.
  EXPECT_TRUE(isProcessRunning(getpid()));
}

TEST_F(ProcessTest, SpawnAppliesDirectoryStreamsAndGroup) {
  fs::create_directories(dir_ / "work");
  fs::path log = dir_ / "out.log";
  { std::ofstream(log) << "earlier\n"; }
  // O_APPEND keeps "earlier" at the start, and O_CLOEXEC shows Spawn itself has to hand the
  // descriptor to the child as its output.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reading the null device, cat prints nothing; stderr goes to the same descriptor, and ps prints
  // the shell's group ID last.
  Child child = MustSpawn({.argv = {"/bin/sh", "-c", "pwd; cat; echo err >&2; ps -o pgid= $$"},
                           .working_dir = (dir_ / "work").string(),
                           .stdin_from = Stdin::kNull,
                           .output_fd = fd,
                           .new_process_group = true});
  ::close(fd);
  Result<int> status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(DescribeWaitStatus(*status), "exit status 0");
  // The group ID printed by ps follows these lines and is parsed from the rest.
  std::string expected = "earlier\n" + (dir_ / "work").string() + "\nerr\n";
  std::string got = ReadFile(log);
  ASSERT_THAT(got, ::testing::StartsWith(expected));
  // The child leads a group of its own.
  EXPECT_EQ(std::stoi(got.substr(expected.size())), child.pid());
}

TEST_F(ProcessTest, SpawnPassesOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec, as some libraries do for their sockets.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  ::close(leaked);
  Result<RunOutput> out = RunAndCollect({"ls", "/proc/self/fd"});
  ::close(100);
  ASSERT_TRUE(out.has_value());
  // ls itself holds the directory it lists open as descriptor 3.
  EXPECT_EQ(out->output, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, SpawnResolvesRelativeProgramAgainstCallerDirectory) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "elsewhere");
  fs::path script = dir_ / "bin" / "hello";
  { std::ofstream(script) << "#!/bin/sh\nexit 7\n"; }
  fs::permissions(script, fs::perms::owner_all);
  fs::path old = fs::current_path();
  // The relative program is resolved against the caller's directory at spawn time, not against
  // working_dir, so the directory is changed back only after Spawn.
  fs::current_path(dir_);
  Result<Child> child =
      Spawn({.argv = {"bin/hello"}, .working_dir = (dir_ / "elsewhere").string()});
  fs::current_path(old);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(DescribeWaitStatus(*status), "exit status 7");
}

TEST_F(ProcessTest, SpawnFailuresNameTheProgram) {
  // Each failure names the program or directory: a missing absolute path, a bare name not found on
  // PATH, and a working directory that is absent.
  Result<Child> missing = Spawn({.argv = {(dir_ / "nope").string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "fork/exec " + (dir_ / "nope").string() + ": no such file or directory");

  Result<Child> unknown = Spawn({.argv = {"corvane-no-such-tool"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "exec: \"corvane-no-such-tool\": executable file not found in $PATH");

  Result<Child> bad_dir = Spawn({.argv = {"/bin/true"}, .working_dir = (dir_ / "absent").string()});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(),
            "chdir " + (dir_ / "absent").string() + ": no such file or directory");
}

TEST_F(ProcessTest, ExitedIsNonBlockingAndRemembersTheStatus) {
  Child child = MustSpawn({.argv = {"/bin/sh", "-c", "sleep 0.3; exit 3"}});
  // Exited returns at once while the child still sleeps.
  EXPECT_FALSE(child.Exited());
  // Polls for up to 5 seconds (250 tries of 20 ms).
  for (int i = 0; i < 250 && !child.Exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(child.Exited());
  EXPECT_TRUE(child.Exited()) << "collected once, still terminated";
  EXPECT_EQ(DescribeWaitStatus(child.wait_status()), "exit status 3");
  // Wait after Exited gives the status already collected.
  Result<int> status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, child.wait_status());
}

TEST_F(ProcessTest, RunAndCollectInterleavesOutputAndReportsStatus) {
  // stdout and stderr share one pipe, so the lines keep the order they were written in.
  Result<RunOutput> out =
      RunAndCollect({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 4"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output, "one\ntwo\nthree\n");
  EXPECT_EQ(out->exit_code, 4);

  Result<RunOutput> killed = RunAndCollect({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  // A child ended by a signal reports exit_code -1.
  EXPECT_EQ(killed->exit_code, -1);

  // Standard input is the null device, so a reader ends at once instead of waiting on us.
  Result<RunOutput> cat = RunAndCollect({"cat"});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->output, "");
  EXPECT_EQ(cat->exit_code, 0);

  // A program that cannot start gives an error rather than output.
  EXPECT_FALSE(RunAndCollect({"corvane-no-such-tool"}).has_value());
}

TEST_F(ProcessTest, BoundedRunStopsAtItsLimits) {
  struct Case {
    std::string name;
    std::string script;
    RunLimits limits;
    std::string output;
    int exit_code;
    bool timed_out;
    bool truncated;
  } cases[] = {
      {"within limits", "echo fine; exit 3", {}, "fine\n", 3, false, false},
      // The whole group goes, the grandchild that holds the pipe included.
      {"timeout",
       "echo before; sleep 30 & sleep 30",
       {.timeout = std::chrono::milliseconds(300)},
       "before\n",
       -1,
       true,
       false},
      {"output cut",
       "head -c 100000 /dev/zero | tr '\\0' x",
       {.timeout = std::chrono::seconds(10), .max_output = 10},
       "xxxxxxxxxx",
       0,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With limits, the output and exit code sit in `run`, next to the flags for timeout and
    // truncation. After the timeout the whole group is killed, so only the output written before
    // it remains, with exit_code -1; with max_output 10 only the first 10 bytes are kept while the
    // exit code stays 0.
    auto out = RunAndCollect({"/bin/sh", "-c", c.script}, c.limits);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->run.output, c.output);
    EXPECT_EQ(out->run.exit_code, c.exit_code);
    EXPECT_EQ(out->timed_out, c.timed_out);
    EXPECT_EQ(out->truncated, c.truncated);
  }
  EXPECT_FALSE(RunAndCollect({"corvane-no-such-tool"}, RunLimits{}).has_value());
}

}  // namespace
}  // namespace corvane::process
