/*
 * Starts, records and stops detached children using process.h and files.h. Spawn opens the log,
 * notes its size and starts the child writing to it. Record runs the caller's record step and then
 * lets the child go. End and StopRecorded stop a child by signalling its process group.
 */
#include "base/detached.h"

#include <sys/stat.h>

#include "base/files.h"

namespace corvane::detached {

Result<Started> Spawn(const Launch& launch) {
  Result<files::UniqueFd> log = files::OpenAppend(launch.log_path, 0644);
  if (!log) return Fail(log.error());
  struct stat log_stat {};
  // If fstat fails, log_start is 0 and the whole log counts as this child's output.
  const off_t log_start = ::fstat(log->get(), &log_stat) == 0 ? log_stat.st_size : 0;
  Result<process::Child> child = process::Spawn({
      .argv = launch.argv,
      .working_dir = launch.working_dir,
      .stdin_from = process::Stdin::kNull,
      .output_fd = log->get(),
      .new_process_group = true,
  });
  if (!child) {
    if (launch.spawn_failure_prefix.empty()) return Fail(child.error());
    return Fail(Failure::Wrap(launch.spawn_failure_prefix, child.error()));
  }
  return Started{.child = std::move(*child), .log_start = log_start};
}

Result<void> Record(process::Child& child, const std::function<Result<void>()>& record) {
  Result<void> recorded = record();
  // A failure of SIGTERM itself is ignored, so the error returned is the record's.
  if (!recorded) (void)process::terminateProcessGroup(child.pid());
  // Released whether or not recording succeeded.
  child.Release();
  return recorded;
}

Result<void> End(std::int64_t pid, std::chrono::milliseconds grace) {
  CORVANE_TRY(process::terminateProcessGroup(pid));
  process::AwaitExitOrKill(pid, grace);
  return {};
}

Result<bool> StopRecorded(std::int64_t pid, bool running, std::chrono::milliseconds grace,
                          const std::function<Result<void>()>& clear) {
  if (!running) {
    // The PID is no longer known to be this child, so it is only collected, never signalled.
    process::CollectIfChild(pid);
    (void)clear();
    return false;
  }
  CORVANE_TRY(End(pid, grace));
  // Reached only after End succeeded, so a failed SIGTERM returns before the record is cleared.
  CORVANE_TRY(clear());
  return true;
}

}  // namespace corvane::detached
