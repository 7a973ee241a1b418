// What /proc says about a process (its start and its arguments), whether a recorded PID is still
// the recorded process, and the collection of released children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/process.h"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// A child that runs until the test ends it.
class Sleeper {
 public:
  explicit Sleeper(std::vector<std::string> argv) {
    auto child = Spawn({.argv = std::move(argv)});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (child) pid_ = child->pid();
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessIdentity, StartTimeAndArgumentsComeFromProc) {
  const auto before = SystemClock::now();
  Sleeper sleeper({"/bin/sh", "-c", "sleep 30", "name with space", ""});
  const auto after = SystemClock::now();
  std::this_thread::sleep_for(100ms);  // the new program's arguments show once exec is through
  auto started = ProcessStartTime(sleeper.pid());
  ASSERT_TRUE(started.has_value());
  // Boot time has whole seconds and start times clock ticks: allow a little either way.
  EXPECT_GE(*started, before - 1500ms);
  EXPECT_LE(*started, after + 1500ms);
  auto args = ProcessCommandLine(sleeper.pid());
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30", "name with space", ""}));

  EXPECT_FALSE(ProcessStartTime(0).has_value());
  EXPECT_FALSE(ProcessCommandLine(-3).has_value());
}

TEST(ProcessIdentity, ARecordedProcessMustStillMatchItsRecord) {
  Sleeper engine({"/bin/sh", "-c", "sleep 30", "run", "-c", "/state/runtime.json"});
  std::this_thread::sleep_for(100ms);
  const auto now = SystemClock::now();
  struct Case {
    const char* name;
    RecordedProcess record;
    bool running;
  } cases[] = {
      {"no identity recorded", {.pid = engine.pid()}, true},
      {"arguments in a run", {engine.pid(), now, {{"run", "-c", "/state/runtime.json"}}}, true},
      {"two runs", {engine.pid(), std::nullopt, {{"run"}, {"-c", "/state/runtime.json"}}}, true},
      {"a run out of order", {engine.pid(), std::nullopt, {{"-c", "run"}}}, false},
      {"another path", {engine.pid(), now, {{"run", "-c", "/state/other.json"}}}, false},
      {"argv[0] is not an argument", {engine.pid(), std::nullopt, {{"/bin/sh"}}}, false},
      {"started within the tolerance", {engine.pid(), now - 1s, {}}, true},
      {"started after the recorded start", {engine.pid(), now - 1h, {}}, false},
      {"a PID that is gone", {.pid = 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRecordedProcessRunning(c.record), c.running) << c.name;
  }
}

TEST(ReapReleasedChildren, CollectsOnlyReleasedChildren) {
  auto released = Spawn({.argv = {"true"}});
  auto held = Spawn({.argv = {"true"}});
  ASSERT_TRUE(released.has_value() && held.has_value());
  const pid_t released_pid = released->pid();
  released->Release();
  std::this_thread::sleep_for(300ms);  // both have ended by now

  EXPECT_EQ(ReapReleasedChildren(), std::vector<pid_t>{released_pid});
  EXPECT_EQ(::waitpid(released_pid, nullptr, WNOHANG), -1) << "collected, not a zombie";
  EXPECT_TRUE(ReapReleasedChildren().empty());
  // The child still held by its handle keeps its exit status for its owner.
  auto status = held->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(WIFEXITED(*status));
}

}  // namespace
}  // namespace corvane::process
