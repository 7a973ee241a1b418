/*
 * Drives ProcessManager through start, state recording, status and stop, using an engine
 * executable built in the sandbox whose behaviour is switched by environment variables. Start runs
 * the engine in the engine directory with its output in the state directory's log and writes
 * vpn-state.json. RunningState and Stop read that file back, and Stop removes it. The fixture
 * clears CORVANE_SINGBOX_BIN and both FAKE_ENGINE switches. TearDown kills whatever PID the state
 * file still names, so a failed assertion does not leave an engine running. Failure paths check
 * the exact user message and that no state file remains.
 */
#include "singbox/process_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// A runtime configuration the stand-in accepts without opening any port.
constexpr const char* kQuietConfig =
    R"({"inbounds":[],"outbounds":[{"type":"direct","tag":"proxy"}]})";

// Returns the link target, or an empty string when it cannot be read, so a process that exits
// during the /proc scan does not throw.
std::string readLink(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// Monotonic elapsed seconds for the start and stop timing bounds.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::BecomeChildSubreaper();
    engine_path_ = testsupport::MakeEngineDir(sandbox_.Path("engine"));
    WriteFile(sandbox_.Path("engine/runtime.json"), kQuietConfig);
  }

  void TearDown() override {
    // Whatever a test left running is stopped by its recorded PID.
    if (auto state = manager().LoadState(); state && *state && (*state)->PID > 1) {
      ::kill(-static_cast<pid_t>((*state)->PID), SIGKILL);
    }
    for (pid_t pid : extra_pids_) ::kill(-pid, SIGKILL);
    // A short pause gives killed engines time to exit, so the reaping that follows collects them
    // instead of leaving zombies.
    std::this_thread::sleep_for(50ms);
    testsupport::ReapExitedChildren();
  }

  ProcessManager manager() const { return {sandbox_.Path("engine"), sandbox_.Path("state")}; }
  std::string statePath() const { return sandbox_.Path("state/vpn-state.json"); }
  std::string logPath() const { return sandbox_.Path("state/sing-box.log"); }
  std::string runtimePath() const { return sandbox_.Path("engine/runtime.json"); }

  // A start request with only the fields a caller supplies; Start fills in the PID, the paths and
  // the start time.
  State request(std::string name = "node") const {
    State s;
    s.NodeID = 7;
    s.NodeName = std::move(name);
    s.RouteMode = "rule";
    return s;
  }

  testsupport::Sandbox sandbox_;
  // Clears the override and both engine switches for every test, so a value set in the calling
  // shell cannot change an outcome.
  ScopedEnv env_{{{"CORVANE_SINGBOX_BIN", std::nullopt},
                  {"FAKE_ENGINE_EXIT_AT_ONCE", std::nullopt},
                  {"FAKE_ENGINE_IGNORE_TERM", std::nullopt}}};
  std::string engine_path_;
  std::vector<pid_t> extra_pids_;
};

TEST_F(ProcessManagerTest, StartRecordsTheEngineAndStopEndsIt) {
  auto before = Timestamp::Now();
  Result<void> started = manager().Start(runtimePath(), request("a&b"));
  ASSERT_TRUE(started.has_value()) << started.error().message();

  Result<std::optional<State>> loaded = manager().LoadState();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const State& state = **loaded;
  pid_t pid = static_cast<pid_t>(state.PID);
  EXPECT_GT(pid, 1);
  EXPECT_EQ(state.RuntimeConfigPath, runtimePath());
  EXPECT_EQ(state.LogPath, logPath());
  EXPECT_EQ(state.NodeID, 7);
  EXPECT_EQ(state.NodeName, "a&b");
  EXPECT_EQ(state.RouteMode, "rule");
  // StartedAt must fall between the moment before Start and now, counted in whole seconds.
  EXPECT_GE(state.StartedAt.seconds, before.seconds);
  EXPECT_LE(state.StartedAt.seconds, Timestamp::Now().seconds);
  EXPECT_EQ(ReadFile(statePath()), EncodeState(state));
  EXPECT_THAT(ReadFile(statePath()), HasSubstr("\"node_name\": \"a\\u0026b\""));
  EXPECT_EQ(FileMode(statePath()), 0644);
  EXPECT_EQ(FileMode(logPath()), 0644);

  // The engine runs in the engine directory, leads its own group, reads nothing from us and
  // writes into the log.
  EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/cwd"), sandbox_.Path("engine"));
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/fd/1"), logPath());
  EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/fd/2"), logPath());
  EXPECT_THAT(ReadFile(logPath()), HasSubstr("sing-box started"));

  Result<RunningStateResult> running = manager().RunningState();
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->running);

  // An engine that honours SIGTERM must stop well within three seconds. Stop returns true only
  // when it ended a running engine; the second Stop finds no state and returns false.
  auto stop_start = std::chrono::steady_clock::now();
  Result<bool> stopped = manager().Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_LT(secondsSince(stop_start), 3.0);
  EXPECT_FALSE(process::isProcessRunning(pid));
  EXPECT_FALSE(Exists(statePath()));

  Result<bool> again = manager().Stop();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// With the full template the engine opens the mixed inbound and controller ports; after Stop the
// controller port must close.
TEST_F(ProcessManagerTest, EngineServesItsPortsFromTheFullTemplate) {
  std::string config = testsupport::EngineTemplate();
  WriteFile(runtimePath(), config);
  ASSERT_TRUE(manager().Start(runtimePath(), request()).has_value());
  EXPECT_TRUE(testsupport::WaitPortOpen(testsupport::kMixedInboundPort, 3s));
  EXPECT_TRUE(testsupport::WaitPortOpen(testsupport::kControllerPort, 3s));
  ASSERT_TRUE(manager().Stop().has_value());
  EXPECT_TRUE(testsupport::WaitPortClosed(testsupport::kControllerPort, 3s));
}

// The relative path is recorded as given. It works only because the engine runs in the engine
// directory, where SetUp wrote runtime.json.
TEST_F(ProcessManagerTest, RelativeConfigPathIsResolvedByTheEngineInItsDirectory) {
  ASSERT_TRUE(manager().Start("runtime.json", request()).has_value());
  auto state = manager().LoadState();
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ((*state)->RuntimeConfigPath, "runtime.json");
  EXPECT_TRUE((*manager().RunningState()).running);
  ASSERT_TRUE(manager().Stop().has_value());
}

// The expected message is the fixed heading, a line feed, then the last 2000 bytes of the whole
// log, trimmed. Start takes at least 0.7 s here, so it waits before deciding the engine has
// exited, and it leaves no state file.
TEST_F(ProcessManagerTest, EngineThatExitsAtOnceIsReportedWithItsLogTail) {
  // Earlier runs stay in front of the log; the report shows its last 2000 bytes, trimmed.
  WriteFile(logPath(), std::string(3000, 'o') + "\n");
  ScopedEnv exit_at_once({{"FAKE_ENGINE_EXIT_AT_ONCE", "1"}});
  auto start = std::chrono::steady_clock::now();
  Result<void> started = manager().Start(runtimePath(), request());
  ASSERT_FALSE(started.has_value());
  EXPECT_GE(secondsSince(start), 0.7);
  std::string log = ReadFile(logPath());
  ASSERT_THAT(log, StartsWith(std::string(3000, 'o') + "\nINFO"));
  std::string tail(std::string_view(log).substr(log.size() - 2000));
  EXPECT_EQ(started.error().message(), "sing-box 已退出。\n" + std::string(text::TrimSpace(tail)));
  EXPECT_THAT(started.error().message(), EndsWith("exit requested by FAKE_ENGINE_EXIT_AT_ONCE"));
  EXPECT_FALSE(Exists(statePath()));
}

// A script that exits without output leaves an empty tail, so the message is only the heading and
// its line feed.
TEST_F(ProcessManagerTest, SilentEarlyExitEndsTheMessageWithTheLineFeed) {
  WriteFile(sandbox_.Path("engine/sing-box"), "#!/bin/sh\nexit 3\n", 0755);
  Result<void> started = manager().Start(runtimePath(), request());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "sing-box 已退出。\n");
}

// Stop waits out its grace before SIGKILL, which takes between 4.5 and 8 seconds here; the state
// file is removed afterwards.
TEST_F(ProcessManagerTest, EngineThatIgnoresTermIsKilledAfterTheGrace) {
  ScopedEnv ignore({{"FAKE_ENGINE_IGNORE_TERM", "1"}});
  ASSERT_TRUE(manager().Start(runtimePath(), request()).has_value());
  pid_t pid = static_cast<pid_t>((*manager().LoadState())->PID);
  auto start = std::chrono::steady_clock::now();
  Result<bool> stopped = manager().Stop();
  double took = secondsSince(start);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 8.0);
  EXPECT_TRUE(testsupport::WaitForProcessExit(pid, 3s));
  EXPECT_FALSE(Exists(statePath()));
}

// The PID of a reaped child, 0 and -4 are recorded in turn. RunningState must say not running
// while keeping both the state and the file; Stop must return false and remove the file.
TEST_F(ProcessManagerTest, StaleAndInvalidPidsAreNeverRunning) {
  // The child exits at once, and waiting for it ensures its PID no longer names a live process
  // when recorded.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_TRUE(testsupport::WaitForProcessExit(gone, 5s));
  for (std::int64_t pid : {std::int64_t{gone}, std::int64_t{0}, std::int64_t{-4}}) {
    State state = request();
    state.PID = pid;
    ASSERT_TRUE(manager().saveState(state).has_value());
    Result<RunningStateResult> running = manager().RunningState();
    ASSERT_TRUE(running.has_value()) << pid;
    EXPECT_FALSE(running->running) << pid;
    ASSERT_TRUE(running->state.has_value());
    EXPECT_EQ(running->state->PID, pid);
    EXPECT_TRUE(Exists(statePath())) << "RunningState leaves a stale file alone";

    Result<bool> stopped = manager().Stop();
    ASSERT_TRUE(stopped.has_value()) << pid;
    EXPECT_FALSE(*stopped) << pid;
    EXPECT_FALSE(Exists(statePath())) << pid;
  }
}

// With no state file, the status is stopped, Stop returns false and ClearState succeeds, all
// without creating the state directory.
TEST_F(ProcessManagerTest, MissingStateFileMeansStopped) {
  EXPECT_EQ(*manager().LoadState(), std::nullopt);
  Result<RunningStateResult> running = manager().RunningState();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->running);
  EXPECT_FALSE(running->state.has_value());
  EXPECT_FALSE(*manager().Stop());
  EXPECT_TRUE(manager().ClearState().has_value());
  EXPECT_FALSE(Exists(sandbox_.Path("state"))) << "nothing is created";
}

// An unparsable state file makes LoadState, RunningState and Stop fail without changing it; only
// ClearState removes it.
TEST_F(ProcessManagerTest, MalformedStateFileIsReportedAndKept) {
  WriteFile(statePath(), "{\"pid\": 12");
  EXPECT_FALSE(manager().LoadState().has_value());
  EXPECT_FALSE(manager().RunningState().has_value());
  EXPECT_FALSE(manager().Stop().has_value());
  EXPECT_EQ(ReadFile(statePath()), "{\"pid\": 12");
  EXPECT_TRUE(manager().ClearState().has_value());
  EXPECT_FALSE(Exists(statePath()));
}

// A directory at the state file's path makes the save fail after the spawn. Start must report that
// path and end the engine, leaving exactly one child to reap and no process running the engine
// executable.
TEST_F(ProcessManagerTest, UnwritableStateStopsTheFreshEngine) {
  fs::create_directories(statePath());  // a directory where the state file belongs
  Result<void> started = manager().Start(runtimePath(), request());
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().message(), HasSubstr(statePath()));
  // The engine got SIGTERM: it ends and nothing runs from the engine executable any more.
  std::this_thread::sleep_for(300ms);
  std::vector<pid_t> reaped = testsupport::ReapExitedChildren();
  EXPECT_EQ(reaped.size(), 1u);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    EXPECT_NE(readLink(entry.path().string() + "/exe"), engine_path_) << entry.path();
  }
}

// Removing the execute bit makes the spawn itself fail; the message wraps the spawn error text,
// and no state is written.
TEST_F(ProcessManagerTest, SpawnFailureIsWrapped) {
  fs::permissions(engine_path_, fs::perms(0644));
  Result<void> started = manager().Start(runtimePath(), request());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "sing-box 启动失败：fork/exec " + engine_path_ + ": permission denied");
  EXPECT_FALSE(Exists(statePath()));
}

// An unset or empty CORVANE_SINGBOX_BIN falls back to sing-box in the engine directory. A set
// value is used untrimmed and must name an existing file, not a directory. A missing default
// binary gets a hint naming the packaging script and CORVANE_SINGBOX_DIR.
TEST_F(ProcessManagerTest, BinaryPathPrefersTheOverride) {
  std::string other = sandbox_.Path("other/engine bin");
  WriteFile(other, "");
  struct Case {
    std::optional<std::string> override_value;
    std::string want;        // the path, or
    std::string want_error;  // the message
  } cases[] = {
      {std::nullopt, engine_path_, ""},
      {"", engine_path_, ""},
      {other, other, ""},
      {sandbox_.Path("other"), "", "未找到 sing-box：" + sandbox_.Path("other")},
      {" " + other, "", "未找到 sing-box： " + other},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"CORVANE_SINGBOX_BIN", c.override_value}});
    Result<std::string> path = manager().BinaryPath();
    if (c.want_error.empty()) {
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(*path, c.want);
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), c.want_error);
    }
  }
  // Even with a trailing slash on the engine directory, the reported path has a single separator
  // before sing-box.
  ProcessManager empty{sandbox_.Path("nowhere/"), sandbox_.Path("state")};
  Result<std::string> missing = empty.BinaryPath();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "未找到 sing-box：" + sandbox_.Path("nowhere/sing-box") +
                                           "。请先运行打包脚本或设置 CORVANE_SINGBOX_DIR");
}

// tailFile reads at most the last n bytes and trims whitespace at both ends. With n = 9 on "
// first\nsecond\n\n" (16 bytes), the cut starts at the line feed before "second" and trims to
// "second". A missing file, n = 0 and a directory all give an empty string. The cut counts bytes,
// so it can split a UTF-8 character.
TEST(TailFileTest, ReturnsTheTrimmedEndOfTheFile) {
  testsupport::Sandbox sandbox;
  std::string path = sandbox.Path("log");
  EXPECT_EQ(tailFile(path, 10), "");
  WriteFile(path, "  first\nsecond\n\n");
  EXPECT_EQ(tailFile(path, 100), "first\nsecond");
  EXPECT_EQ(tailFile(path, 9), "second");
  EXPECT_EQ(tailFile(path, 0), "");
  WriteFile(path, "中文");  // six bytes; the cut falls inside the first character
  EXPECT_EQ(tailFile(path, 4),
            "\xad"
            "文");
  EXPECT_EQ(tailFile(sandbox.root(), 10), "") << "a directory reads as nothing";
}

}  // namespace
}  // namespace corvane::singbox
