#include "singbox/process_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/detached.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"
#include "singbox/ports.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;

// How long a fresh engine must survive before it counts as started.
constexpr auto kSettleTime = 800ms;
// How long a stopped engine gets to end after SIGTERM before SIGKILL.
constexpr auto kStopGrace = 5s;
// How much of the log an early exit reports.
constexpr std::int64_t kExitLogTailBytes = 2000;

// True when the recorded engine still runs: its PID is alive and is the engine that was
// recorded, started as `run -c <runtime config>` no later than the recorded start. A PID taken
// over by an unrelated process (after a crash or a restart) is not the engine and must never be
// signalled as if it were.
bool isEngineRunning(const State& state, const std::string& binary) {
  process::RecordedProcess recorded{.pid = state.PID, .executable = binary};
  if (!state.StartedAt.IsZero()) {
    recorded.started_by = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(state.StartedAt.seconds) +
            std::chrono::nanoseconds(state.StartedAt.nanos)));
  }
  // A state without a configuration path still names an engine invocation.
  recorded.arguments.push_back({"run", "-c"});
  if (!state.RuntimeConfigPath.empty()) {
    recorded.arguments.back().push_back(state.RuntimeConfigPath);
  }
  return process::isRecordedProcessRunning(recorded);
}

}  // namespace

std::string ProcessManager::expectedBinaryPath() const {
  if (std::string override_path = process::Getenv("CORVANE_SINGBOX_BIN"); !override_path.empty()) {
    return override_path;
  }
  return filepath::Join({SingboxDir, "sing-box"});
}

Result<std::string> ProcessManager::BinaryPath() const {
  std::string candidate = expectedBinaryPath();
  if (files::FileExists(candidate)) return candidate;
  if (!process::Getenv("CORVANE_SINGBOX_BIN").empty()) {
    return Fail("未找到 sing-box：" + candidate);
  }
  return Fail("未找到 sing-box：" + candidate + "。请先运行打包脚本或设置 CORVANE_SINGBOX_DIR");
}

Result<void> ProcessManager::Start(const std::string& runtimeConfigPath, State state) const {
  Result<std::string> binary = BinaryPath();
  if (!binary) return Fail(binary.error());
  CORVANE_TRY(files::MkdirPrivate(StateDir, 0755));
  std::string log_path = logPath();
  Result<detached::Started> started = detached::Spawn({
      .argv = {*binary, "run", "-c", runtimeConfigPath},
      .working_dir = SingboxDir,
      .log_path = log_path,
      .spawn_failure_prefix = "sing-box 启动失败：",
  });
  if (!started) return Fail(started.error());
  process::Child& child = started->child;

  std::this_thread::sleep_for(kSettleTime);
  if (child.Exited()) return Fail(ExitedError());

  state.PID = child.pid();
  state.RuntimeConfigPath = runtimeConfigPath;
  state.LogPath = log_path;
  state.StartedAt = Timestamp::Now();
  return detached::Record(child, [&] { return saveState(state); });
}

Failure ProcessManager::ExitedError() const {
  return Failure("sing-box 已退出。\n" + tailFile(logPath(), kExitLogTailBytes));
}

Result<bool> ProcessManager::Stop() const {
  Result<std::optional<State>> loaded = LoadState();
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return false;
  return detached::StopRecorded((*loaded)->PID, isEngineRunning(**loaded, expectedBinaryPath()),
                                kStopGrace, [this] { return ClearState(); });
}

Result<RunningStateResult> ProcessManager::RunningState() const {
  Result<std::optional<State>> loaded = LoadState();
  if (!loaded) return Fail(loaded.error());
  RunningStateResult result;
  if (!*loaded) return result;
  result.running = isEngineRunning(**loaded, expectedBinaryPath());
  result.state = std::move(*loaded);
  return result;
}

Result<std::optional<State>> ProcessManager::LoadState() const {
  Result<std::string> bytes = files::ReadFile(statePath(), files::Links::kRefuse);
  if (!bytes) {
    if (IsNotExist(bytes.error())) return std::optional<State>();
    return Fail(bytes.error());
  }
  Result<State> state = DecodeState(*bytes);
  if (!state) return Fail(state.error());
  return std::optional<State>(std::move(*state));
}

Result<files::FileLock> ProcessManager::LockStarts(const Context& ctx) const {
  return files::LockFile(filepath::Join({StateDir, kStartLockName}), 0644, ctx);
}

Result<void> ProcessManager::ClearState() const { return files::RemoveIfExists(statePath()); }

Result<void> ProcessManager::CleanupReservedPorts(const std::string& enginePath) const {
  return cleanupReservedPorts(enginePath);
}

Result<void> ProcessManager::saveState(const State& state) const {
  CORVANE_TRY(files::MkdirPrivate(StateDir, 0755));
  return files::WriteFileAtomic(statePath(), EncodeState(state), 0644, files::ExistingMode::kKeep);
}

std::string ProcessManager::statePath() const { return filepath::Join({StateDir, kStateFileName}); }
std::string ProcessManager::logPath() const { return filepath::Join({StateDir, kLogFileName}); }

std::string tailFile(const std::string& path, std::int64_t n) {
  Result<std::string> tail = files::ReadTail(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!tail) return "";
  return std::string(text::TrimSpace(*tail));
}

}  // namespace corvane::singbox
