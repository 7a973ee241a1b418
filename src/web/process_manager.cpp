#include "web/process_manager.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/detached.h"
#include "base/files.h"
#include "base/http.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "web/host_port.h"
#include "web/listen.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultReadyTimeout = 5s;
constexpr Duration kProbeLimit = 500ms;
constexpr auto kProbeInterval = 100ms;
// How long a stopped console gets to end after SIGTERM before SIGKILL.
constexpr auto kStopGrace = 5s;
// How much of a failed console's own log its failure shows.
constexpr std::size_t kFailureLogTailBytes = 2000;

// True once `pid` has ended. A child of this process (released or not) is tested with a
// non-blocking wait, so a child that has terminated counts as ended even before anybody has
// collected it; any other process counts as ended when it no longer runs.
bool hasEnded(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return true;
  const pid_t got =
      files::RetryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG); });
  if (got == pid) return true;
  if (got == 0) return false;
  return !process::isProcessRunning(pid);
}

// Serialises starts, across processes, from the running check to the recorded files.
constexpr std::string_view kStartLockName = "web.lock";

// True when `pid`, read from web.pid, is still the console that was recorded there: a live
// process run as `web ... --listen <addr>` that started no later than web.pid was written. A
// PID taken over by an unrelated process (after a crash or a restart) is not the console and
// must never be signalled as if it were.
bool isConsoleRunning(std::int64_t pid, const std::string& addr, const std::string& pid_path,
                      const std::string& program) {
  process::RecordedProcess recorded{.pid = pid, .arguments = {{"web"}}, .executable = program};
  if (!addr.empty()) recorded.arguments.push_back({"--listen", addr});
  if (Result<struct stat> st = files::Stat(pid_path)) {
    recorded.started_by = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) +
            std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  }
  return process::isRecordedProcessRunning(recorded);
}

}  // namespace

Result<StartResult> ProcessManager::Start(const std::string& requested, bool lan) const {
  CORVANE_TRY(ValidateListen(requested, lan));
  CORVANE_TRY(files::MkdirPrivate(StateDir, 0755));
  // Without the lock two starts at once could both find no console and both start one. It is
  // held until Start returns (or this process ends), so a second start waits and then finds the
  // first one's console.
  Result<files::FileLock> start_lock = lockStarts();
  if (!start_lock) return Fail(start_lock.error());
  Result<ProcessStatus> current = Status();
  if (!current) return Fail(current.error());
  if (current->Running) return StartResult{.Status = *current, .AlreadyRunning = true};
  CORVANE_TRY(clearStateFiles());
  // Port 0 becomes a real port here, so that web.addr and the probe name the one served on.
  Result<std::string> prepared = PrepareListen(requested, lan);
  if (!prepared) return Fail(prepared.error());
  const std::string& listen = *prepared;

  Result<std::string> program = consoleProgram();
  if (!program) return Fail(program.error());
  std::vector<std::string> argv = {*program, "web"};
  if (lan) argv.emplace_back("--lan");
  argv.emplace_back("--listen");
  argv.push_back(listen);
  Result<detached::Started> started =
      detached::Spawn({.argv = std::move(argv), .log_path = logPath()});
  if (!started) return Fail(started.error());
  const std::int64_t pid = started->child.pid();
  // What the log held already is an earlier console's; a failure report shows only this one's.
  const off_t log_start = started->log_start;

  CORVANE_TRY(detached::Record(started->child, [&]() -> Result<void> {
    for (const auto& [path, content] :
         {std::pair{pidPath(), std::to_string(pid)}, std::pair{addrPath(), listen}}) {
      CORVANE_TRY(files::WriteFileAtomic(path, content + "\n", 0644, files::ExistingMode::kKeep));
    }
    return {};
  }));

  if (Result<void> ready = waitUntilReady(pid, listen, log_start); !ready) {
    (void)process::terminateProcessGroup(pid);
    (void)clearStateFiles();
    return Fail(ready.error());
  }
  return StartResult{.Status = {.Running = true,
                                .PID = pid,
                                .Addr = listen,
                                .PIDPath = pidPath(),
                                .AddrPath = addrPath(),
                                .LogPath = logPath()},
                     .AlreadyRunning = false};
}

Result<files::FileLock> ProcessManager::lockStarts() const {
  return files::LockFile(filepath::Join({StateDir, kStartLockName}), 0644, Context::Background());
}

Result<bool> ProcessManager::Stop() const {
  Result<ProcessStatus> current = Status();
  if (!current) return Fail(current.error());
  return detached::StopRecorded(current->PID, current->Running, kStopGrace,
                                [this] { return clearStateFiles(); });
}

Result<ProcessStatus> ProcessManager::Status() const {
  ProcessStatus status{.PIDPath = pidPath(), .AddrPath = addrPath(), .LogPath = logPath()};
  Result<std::string> pid_text = files::ReadFile(status.PIDPath, files::Links::kRefuse);
  if (!pid_text) {
    if (IsNotExist(pid_text.error())) return status;
    return Fail(pid_text.error());
  }
  std::optional<std::int64_t> pid = text::ParseInteger<std::int64_t>(text::TrimSpace(*pid_text));
  if (!pid || *pid <= 0) return status;
  status.PID = *pid;

  Result<std::string> addr = files::ReadFile(status.AddrPath, files::Links::kRefuse);
  if (addr) {
    status.Addr = std::string(text::TrimSpace(*addr));
  } else if (!IsNotExist(addr.error())) {
    return Fail(addr.error());
  }
  Result<std::string> program = consoleProgram();
  if (!program) return Fail(program.error());
  status.Running = isConsoleRunning(status.PID, status.Addr, status.PIDPath, *program);
  return status;
}

Result<RestartResult> ProcessManager::Restart(const std::string& listen, bool lan) const {
  Result<bool> stopped = Stop();
  if (!stopped) return Fail(stopped.error());
  Result<StartResult> started = Start(listen, lan);
  if (!started) return Fail(started.error());
  return RestartResult{.Status = std::move(started->Status), .StoppedOld = *stopped};
}

Result<void> ProcessManager::waitUntilReady(std::int64_t pid, const std::string& listen,
                                            off_t log_start) const {
  const Duration timeout = ReadyTimeout > Duration::zero() ? ReadyTimeout : kDefaultReadyTimeout;
  const auto deadline = Clock::now() + timeout;
  const http::Client client(kProbeLimit);
  // The probe always reaches this machine, also on a LAN address: never through a proxy.
  const http::Request probe{.method = "GET", .url = "http://" + listen + "/", .direct = true};
  const auto split = SplitHostPort(listen);
  const int port = split ? std::atoi(split->port.c_str()) : -1;
  // The last probe's failure; none after an answer, whatever its status.
  std::optional<Failure> last_failure;
  while (Clock::now() < deadline) {
    if (hasEnded(pid)) {
      return Fail("Web UI 已退出，请查看日志：" + logPath() + logTailSince(log_start));
    }
    Result<http::Response> reply = client.Do(Context::Background(), probe);
    if (reply) {
      last_failure.reset();
      // Any program may answer on the port (one that held it before the console could); only
      // the console's own listening socket, while the console lives, makes the answer its own.
      if (reply->status >= 200 && reply->status <= 499 &&
          process::ListeningTCPPorts(pid).contains(port) && !hasEnded(pid)) {
        return {};
      }
    } else {
      last_failure = reply.error();
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
  const std::string tail = logTailSince(log_start);
  if (last_failure) return Fail(Failure::Wrap("Web UI 启动超时：", *last_failure).message() + tail);
  return Fail("Web UI 启动超时" + tail);
}

std::string ProcessManager::logTailSince(off_t log_start) const {
  Result<struct stat> st = files::Lstat(logPath());
  if (!st || st->st_size <= log_start) return "";
  const auto fresh = static_cast<std::size_t>(st->st_size - log_start);
  Result<std::string> tail = files::ReadTail(logPath(), std::min(fresh, kFailureLogTailBytes));
  if (!tail) return "";
  const std::string_view trimmed = text::TrimSpace(*tail);
  return trimmed.empty() ? "" : "\n" + std::string(trimmed);
}

Result<void> ProcessManager::clearStateFiles() const {
  for (const std::string& path : {pidPath(), addrPath()}) CORVANE_TRY(files::RemoveIfExists(path));
  return {};
}

Result<std::string> ProcessManager::consoleProgram() const {
  if (!text::TrimSpace(Executable).empty()) return Executable;
  return process::ExecutablePath();
}

std::string ProcessManager::pidPath() const { return filepath::Join({StateDir, kPIDFileName}); }

std::string ProcessManager::addrPath() const { return filepath::Join({StateDir, kAddrFileName}); }

std::string ProcessManager::logPath() const { return filepath::Join({StateDir, kLogFileName}); }

}  // namespace corvane::web
