// The engine process manager: finds the sing-box executable, starts it detached in a process
// group of its own with its output appended to sing-box.log, records it in vpn-state.json and
// stops it again by signalling that group. Nothing is held in memory between calls: every
// operation reads the state file afresh, so any later process finds the engine again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "singbox/state.h"

namespace corvane::singbox {

// The engine state file and the engine log, in the state directory.
inline constexpr std::string_view kStateFileName = "vpn-state.json";
inline constexpr std::string_view kLogFileName = "sing-box.log";
// Serialises starts, across processes and threads, from the running check to the recorded state.
inline constexpr std::string_view kStartLockName = "vpn.lock";

// The state file's record, if there is one, and whether its process is alive.
struct RunningStateResult {
  std::optional<State> state;
  bool running = false;
};

// The manager for one engine directory and one state directory; a plain value with no life of
// its own.
struct ProcessManager {
  std::string SingboxDir;
  std::string StateDir;

  // The executable to run: $CORVANE_SINGBOX_BIN when set and non-empty (unchanged, and then it
  // must exist and not be a directory), else SingboxDir/sing-box. A missing executable fails
  // naming the path, and for the default one, how to provide it.
  Result<std::string> BinaryPath() const;

  // The path BinaryPath checks, whether or not anything is there: what a recorded engine must
  // be running to count as ours.
  std::string expectedBinaryPath() const;

  // Starts `sing-box run -c <runtimeConfigPath>` in SingboxDir, in a new process group, with
  // standard input from the null device and its output appended to sing-box.log; waits 800 ms
  // and fails, quoting the log's tail, when it has ended by then. Otherwise records the state
  // (the caller's NodeID, NodeName and RouteMode; the PID, paths and start time filled in here)
  // and leaves the engine running. Fails when it cannot be spawned, and with the write error
  // (after sending SIGTERM to the engine's group) when the state cannot be recorded.
  Result<void> Start(const std::string& runtimeConfigPath, State state) const;

  // What an engine that ended by itself before it could be used reports: "sing-box 已退出。"
  // and the last 2000 bytes of its log.
  Failure ExitedError() const;

  // Stops the recorded engine: SIGTERM to its group, up to 5 s for it to end, then SIGKILL; the
  // state file is removed. True when the state file named a running process. A stale state file
  // is removed and gives false, also when its PID now names an unrelated process, which is left
  // alone; no state file gives false and touches nothing. When SIGTERM cannot be delivered the
  // error is returned and the state file stays.
  Result<bool> Stop() const;

  // The recorded state and whether its engine is alive. The recorded PID only counts when the
  // live process is still that engine (run with the recorded configuration path, started no
  // later than the recorded start, owned by this user and running expectedBinaryPath); a PID
  // now held by an unrelated process is stale. A stale
  // state is returned with running false and its file left in place.
  Result<RunningStateResult> RunningState() const;

  // The state file's record; nothing when the file does not exist. An unreadable or malformed
  // file is an error and is left as it is.
  Result<std::optional<State>> LoadState() const;

  // Takes StateDir/vpn.lock (created 0644, never removed), waiting until `ctx` ends; held until
  // the lock is destroyed or this process ends. Every start of an engine that will be recorded
  // here holds it from its check for a running engine until the state is recorded; a stop or a
  // cleanup of a stale record that takes it cannot remove a record being written. StateDir
  // must exist.
  Result<files::FileLock> LockStarts(const Context& ctx) const;

  // Removes the state file; its absence is no failure.
  Result<void> ClearState() const;

  // Frees the reserved ports 32081 and 39090 from a leftover engine started from the same
  // executable as `enginePath`, and fails with a message naming the holder when anything else
  // (or a holder that cannot be identified, or this process itself) listens on one of them.
  Result<void> CleanupReservedPorts(const std::string& enginePath) const;

  // Replaces the state file as a whole with `state` (mode 0644 when created, an existing file's
  // mode kept), creating StateDir as needed; readers never see it half written.
  Result<void> saveState(const State& state) const;

  // StateDir/vpn-state.json.
  std::string statePath() const;
  // StateDir/sing-box.log, where the engine's output goes.
  std::string logPath() const;
};

// The last `n` bytes of the file at `path`, white space trimmed at both ends; empty when the file
// cannot be read. The cut counts bytes and may fall inside a character.
std::string tailFile(const std::string& path, std::int64_t n);

}  // namespace corvane::singbox
