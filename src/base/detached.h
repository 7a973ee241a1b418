// The life of a detached child: a program started in a process group of its own, with its input
// from the null device and its output appended to a log, recorded in files by whoever started
// it, found again through that record by any later process, and stopped by signalling its
// group. The engine and the background console are both such children; each keeps its own
// record and its own test of whether the recorded process is still ours (process.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace corvane::detached {

// What to start.
struct Launch {
  // The program and its arguments, as process::SpawnOptions takes them.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps the caller's.
  std::string working_dir;
  // Standard output and standard error are appended here (created with mode 0644).
  std::string log_path;
  // Put before a spawn failure's message (not before a failure to open the log).
  std::string spawn_failure_prefix;
};

// A child just started, not yet recorded.
struct Started {
  process::Child child;
  // The log's size before the child could write to it: what follows is this child's.
  off_t log_start = 0;
};

// Opens the log and starts the child in a new process group. The log's open error is returned as
// it is, a spawn error after spawn_failure_prefix. The caller's descriptor of the log is closed on
// return; the child keeps its own.
Result<Started> Spawn(const Launch& launch);

// Records a child just started by calling `record`, then releases it: it outlives this call and
// this process, and nobody here waits for it. When `record` fails, the child's group is sent
// SIGTERM and that error is returned.
Result<void> Record(process::Child& child, const std::function<Result<void>()>& record);

// Ends the process group `pid`: SIGTERM, up to `grace` for the process to end, then SIGKILL;
// collects it when it is this process's child. Fails, without waiting, when SIGTERM cannot be
// delivered.
Result<void> End(std::int64_t pid, std::chrono::milliseconds grace);

// Stops the child a record names, `running` being whether the recorded PID is still that child.
// When it is, the child is ended as End does and `clear` removes the record; an error of either
// is returned (a failed SIGTERM leaves the record). When it is not, the PID is collected if it
// is an ended child of this process, never signalled, and the record is cleared (a failure to
// clear it is ignored). True when a running child was stopped.
Result<bool> StopRecorded(std::int64_t pid, bool running, std::chrono::milliseconds grace,
                          const std::function<Result<void>()>& clear);

}  // namespace corvane::detached
