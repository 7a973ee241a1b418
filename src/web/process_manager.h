// The background web console: the program's own executable started again as
// `web [--lan] --listen <address>`, detached in a process group of its own, with its output
// appended to web.log. Later invocations find it through web.pid and web.addr in the state
// directory; nothing is held in memory between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace corvane::web {

// The three files of the background console, in the state directory.
inline constexpr std::string_view kPIDFileName = "web.pid";
inline constexpr std::string_view kAddrFileName = "web.addr";
inline constexpr std::string_view kLogFileName = "web.log";

// What the state directory says about the background console.
struct ProcessStatus {
  // A background console is alive.
  bool Running = false;
  // Its process ID, which is also its process group; 0 when unknown.
  std::int64_t PID = 0;
  // Its listen address as recorded; empty when unknown.
  std::string Addr;
  std::string PIDPath;
  std::string AddrPath;
  std::string LogPath;
};

// The outcome of a start: the console now running, and whether it was running already (and so
// left untouched).
struct StartResult {
  ProcessStatus Status;
  bool AlreadyRunning = false;
};

// The outcome of a restart: the new console, and whether an old one was stopped first.
struct RestartResult {
  ProcessStatus Status;
  bool StoppedOld = false;
};

// The manager for one state directory; a plain value with no life of its own.
struct ProcessManager {
  // Holds web.pid, web.addr and web.log; created (0755, with parents) when a start needs it.
  std::string StateDir;
  // The program to start; empty or only white space means the running executable itself.
  std::string Executable;
  // How long a new console has to answer; zero or less means 5 seconds.
  Duration ReadyTimeout = Duration::zero();

  // Starts a background console on `listen` (with LAN access when `lan` is set; white space
  // around it ignored, port 0 replaced by a free port, which web.addr then records) and waits
  // until it answers. A refused address fails before anything is created. A console that is already
  // running is reported (with its recorded PID and address) and left as it is, whatever was
  // asked for. A console that ends or stays unready is sent SIGTERM and its files are removed;
  // the failure then says which of the two happened (see waitUntilReady).
  // Starts are serialised through web.lock in StateDir (created 0644, never removed), so of two
  // starts at once the second finds the first one's console running.
  Result<StartResult> Start(const std::string& listen, bool lan) const;

  // Stops the recorded console: SIGTERM to its group, up to 5 s for it to end, then SIGKILL,
  // and removes web.pid and web.addr. True when a live console was found and signalled. Stale
  // files are removed and give false. When SIGTERM cannot be delivered the error is returned
  // and the files stay.
  Result<bool> Stop() const;

  // What web.pid and web.addr say, and whether the recorded console is alive. The recorded PID
  // only counts while the live process is still that console (run as `web ... --listen <addr>`
  // by this user from consoleProgram, started no later than web.pid was written); a PID now held by
  // an unrelated process is stale. A web.pid that is not a positive decimal number counts as no
  // console, without error. Stale files are reported, never removed.
  Result<ProcessStatus> Status() const;

  // Stop, then Start. A failure of either is returned; an old console may have been stopped by
  // then.
  Result<RestartResult> Restart(const std::string& listen, bool lan) const;

  // Probes http://<listen>/ every 100 ms (500 ms per request) until the console `pid` itself
  // answers with a status from 200 to 499 (the answer counts only while `pid` holds the
  // listening socket of that port and still runs), `pid` ends (the failure names the log), or
  // ReadyTimeout passes (the failure names the last probe's failure, when it had one). Each
  // failure is followed by the lines the log gained after `log_start` (its last 2000 bytes,
  // after a line feed), when there are any.
  Result<void> waitUntilReady(std::int64_t pid, const std::string& listen,
                              off_t log_start = 0) const;

  // "\n" and the trimmed last part of what web.log gained after `log_start`; empty when nothing.
  std::string logTailSince(off_t log_start) const;

  // Takes StateDir/web.lock (created 0644, never removed), waiting as long as it takes; Start
  // holds it from its check for a running console until the console is recorded.
  Result<files::FileLock> lockStarts() const;

  // Removes web.pid, then web.addr; a missing file is no failure. web.log is never removed.
  Result<void> clearStateFiles() const;

  // The program a console runs: Executable, or the running executable itself.
  Result<std::string> consoleProgram() const;

  // StateDir joined with web.pid, web.addr and web.log.
  std::string pidPath() const;
  std::string addrPath() const;
  std::string logPath() const;
};

}  // namespace corvane::web
