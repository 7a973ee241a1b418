// A state file whose PID now belongs to some other process: the engine counts as gone, and
// stopping it signals nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "singbox/process_manager.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;
using testsupport::Exists;

// A runtime configuration the stand-in accepts without opening any port.
constexpr const char* kQuietConfig =
    R"({"inbounds":[],"outbounds":[{"type":"direct","tag":"proxy"}]})";

// The current time moved by the given seconds; a negative value gives a recorded start earlier
// than now.
Timestamp ShiftedNow(std::int64_t seconds) {
  Timestamp t = Timestamp::Now();
  t.seconds += seconds;
  return t;
}

// Writes hand-made states naming processes the test spawned, to check which recorded PIDs
// RunningState and Stop accept as the engine.
class RecordedPidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::BecomeChildSubreaper();
    engine_ = testsupport::MakeEngineDir(box_.Path("engine"));
    testsupport::WriteFile(runtimePath(), kQuietConfig);
  }
  // Each spawned process is killed and reaped, so a failed case leaves neither sleep nor the
  // engine running.
  void TearDown() override {
    for (pid_t pid : started_) testsupport::KillAndReap(pid);
  }

  pid_t StartProcess(std::vector<std::string> argv) {
    auto child = process::Spawn({.argv = std::move(argv), .new_process_group = true});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return -1;
    started_.push_back(child->pid());
    return child->pid();
  }

  ProcessManager manager() const { return {box_.Path("engine"), box_.Path("state")}; }
  std::string runtimePath() const { return box_.Path("state/singbox.runtime.json"); }

  // Saves the state directly through saveState, so the manager itself starts nothing.
  void Record(pid_t pid, const std::string& config_path, Timestamp started_at) {
    State state;
    state.PID = pid;
    state.RuntimeConfigPath = config_path;
    state.LogPath = box_.Path("state/sing-box.log");
    state.NodeID = 7;
    state.NodeName = "Tokyo";
    state.RouteMode = "rule";
    state.StartedAt = started_at;
    ASSERT_TRUE(manager().saveState(state).has_value());
  }

  testsupport::Sandbox box_;
  std::string engine_;
  std::vector<pid_t> started_;
};

// A PID counts as running only for the engine on the recorded configuration path. A record one
// second before the engine's start still matches, but the engine starting an hour after the record
// does not. A sleep process never matches, with or without a recorded path.
TEST_F(RecordedPidTest, OnlyTheRecordedEngineCountsAsRunning) {
  const pid_t sleeper = StartProcess({"sleep", "60"});
  const pid_t engine = StartProcess({engine_, "run", "-c", runtimePath()});
  std::this_thread::sleep_for(300ms);  // both have started before "now"
  struct Case {
    const char* name;
    pid_t pid;
    std::string config_path;
    Timestamp started_at;
    bool running;
  } cases[] = {
      {"the engine as recorded", engine, runtimePath(), ShiftedNow(0), true},
      {"recorded a second before the engine's start", engine, runtimePath(), ShiftedNow(-1), true},
      {"an engine on another configuration", engine, box_.Path("other.json"), ShiftedNow(0), false},
      {"an engine started after the recorded start", engine, runtimePath(), ShiftedNow(-3600),
       false},
      {"an unrelated process", sleeper, runtimePath(), ShiftedNow(0), false},
      {"an unrelated process, no path recorded", sleeper, "", Timestamp{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.pid, c.config_path, c.started_at);
    auto state = manager().RunningState();
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(state->running, c.running);
  }
}

// The sleeper is recorded with the right configuration path and time, but its executable is not
// the engine. Stop therefore treats the state as stale: it returns false, removes the file and
// sends no signal.
TEST_F(RecordedPidTest, StopLeavesAnUnrelatedProcessAlone) {
  const pid_t sleeper = StartProcess({"sleep", "60"});
  std::this_thread::sleep_for(100ms);
  Record(sleeper, runtimePath(), ShiftedNow(0));
  auto stopped = manager().Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(Exists(box_.Path("state/vpn-state.json"))) << "a stale state is removed";
  // The pause gives a wrongly sent signal time to end the sleeper before it is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process::isProcessRunning(sleeper)) << "the unrelated process was signalled";
}

}  // namespace
}  // namespace corvane::singbox
