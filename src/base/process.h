// Child processes and process-group signalling. Children are started with posix_spawn from an
// argument list (never through a shell), optionally in a process group of their own so that a
// later invocation can stop the whole group by the child's PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::process {

// The running executable's absolute path (the target of /proc/self/exe, so a symbolic link
// used to start the program is resolved), with a trailing " (deleted)" removed.
Result<std::string> ExecutablePath();

// The directory of ExecutablePath.
Result<std::string> ExecutableDir();

// The value of this process's environment variable `name`; empty when it is unset.
std::string Getenv(const char* name);

// True when `pid` names a live process: signal 0 succeeds or fails with EPERM (it belongs to
// another user). False for a PID of 0 or less, for no such process, and for a zombie (a process
// that has ended but whose parent has not collected it yet).
bool isProcessRunning(std::int64_t pid);

// When the process `pid` started, from its start in clock ticks after boot
// (/proc/<pid>/stat) and the boot time (/proc/stat); nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid);

// The argument list of the process `pid` (argv[0] included) from /proc/<pid>/cmdline; nothing
// when it cannot be read.
std::optional<std::vector<std::string>> ProcessCommandLine(std::int64_t pid);

// What a PID recorded in a file has to show to still be the process that was recorded, rather
// than an unrelated one that got the same PID after the recorded one ended (or the machine
// restarted).
struct RecordedProcess {
  std::int64_t pid = 0;
  // The recorded process had started by this moment; a process started later (beyond a
  // tolerance of two seconds for clock steps) is another one. Nothing skips this test.
  std::optional<std::chrono::system_clock::time_point> started_by;
  // Runs of arguments that each appear, consecutively, among the arguments after argv[0].
  std::vector<std::vector<std::string>> arguments;
  // The program the process must be running, compared with /proc/<pid>/exe after symbolic
  // links are resolved (a program replaced on disk since it started still matches its path).
  // Empty skips this test.
  std::string executable;
};

// True when isProcessRunning holds for the recorded PID and the live process matches the
// record: it belongs to this process's effective user, runs the recorded executable and
// started and was started as recorded. A process that cannot be inspected (another user's, or
// one hidden by a restricted /proc) is never taken for the recorded one, so it is never
// signalled on the record's word.
bool isRecordedProcessRunning(const RecordedProcess& recorded);

// The TCP ports on which the process `pid` itself holds a listening socket (IPv4 or IPv6), from
// its descriptors and /proc/net/tcp{,6}; empty when it holds none or they cannot be read (a
// process of another user, say). Tells a server's own answer from one of another program.
std::set<int> ListeningTCPPorts(std::int64_t pid);

// Sends SIGTERM to the process group `pid`; when that fails with anything but ESRCH, to the PID
// itself. Fails with the group's error only when the PID signal also fails with something other
// than ESRCH. A PID of 1 or less is refused without signalling anything: the group form of it
// would reach the caller's own group or every process.
Result<void> terminateProcessGroup(std::int64_t pid);

// The same as terminateProcessGroup with SIGKILL.
Result<void> killProcessGroup(std::int64_t pid);

// Collects the exit status of `pid` without blocking when it is an ended child of this process,
// so it does not linger as a zombie; does nothing for any other PID.
void CollectIfChild(std::int64_t pid);

// The second half of a graceful stop, once SIGTERM has been sent: waits up to `grace` (checking
// every 100 ms) for `pid` to end, sends SIGKILL to its group when it has not, and collects it
// when it is this process's child. Does not wait after the SIGKILL.
void AwaitExitOrKill(std::int64_t pid, std::chrono::milliseconds grace);

// Where a child's standard input comes from.
enum class Stdin { kNull, kInherit };

// How a child is started. The child receives only its three standard streams; every other
// descriptor of the caller is closed in it.
struct SpawnOptions {
  // The program and its arguments; argv[0] is the program. A name without a slash is searched
  // in PATH; a relative path with a slash is taken relative to the caller's working directory,
  // even when `working_dir` is set.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps the caller's.
  std::string working_dir;
  Stdin stdin_from = Stdin::kNull;
  // Standard output and standard error both go to this descriptor; -1 inherits the caller's.
  int output_fd = -1;
  // Places the child in a new process group whose ID is its own PID.
  bool new_process_group = false;
};

// A started child. Destroying the handle neither waits for nor signals the child: the caller
// decides with Exited, Wait or Release. Move-only.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const { return pid_; }

  // True once the child has terminated; collects its status without blocking when it has.
  // A child that has already been collected stays terminated.
  bool Exited();
  // Blocks until the child has terminated and returns its wait status (as waitpid reports it).
  Result<int> Wait();
  // Forgets the child without waiting; it runs on and the handle becomes empty. Its PID is kept
  // among the released children, whose exit ReapReleasedChildren collects.
  void Release();

  // The wait status once Exited or Wait has collected it.
  int wait_status() const { return wait_status_; }

 private:
  pid_t pid_ = -1;
  bool collected_ = false;
  int wait_status_ = 0;
};

// Collects, without blocking, every released child (Child::Release) that has ended, so that a
// long-running process leaves no zombies behind; returns their PIDs. Children still held by a
// handle, and processes this process did not start, are never touched.
std::vector<pid_t> ReapReleasedChildren();

// Starts, once per process, a thread that calls ReapReleasedChildren every `interval` for as
// long as the process lives; later calls do nothing. No signal handler is involved. Fails only
// when the thread cannot be created.
Result<void> StartReapingReleasedChildren(std::chrono::milliseconds interval);

// Starts a child as described by `options`. Fails with the spawn error (for instance
// "fork/exec /x/sing-box: no such file or directory", or "chdir /x: no such file or directory"
// for a working directory that is not there).
Result<Child> Spawn(const SpawnOptions& options);

// The outcome of a program run to completion.
struct RunOutput {
  // Standard output and standard error interleaved as written.
  std::string output;
  // The exit status, or -1 when the program was ended by a signal.
  int exit_code = -1;
};

// Runs `argv` (argv[0] searched in PATH when it has no slash) with standard input from the null
// device, collects its output and waits for it. Fails only when the program cannot be started.
Result<RunOutput> RunAndCollect(const std::vector<std::string>& argv);

// Limits on a program run for information (a version, the routing table): how long it may run
// and how much of its output is kept.
struct RunLimits {
  std::chrono::milliseconds timeout{2000};
  std::size_t max_output = 64 * 1024;
};

// The outcome of a bounded run.
struct BoundedRunOutput {
  RunOutput run;
  // The program outlived the timeout; its process group was killed and exit_code is -1.
  bool timed_out = false;
  // Output beyond max_output was read and dropped.
  bool truncated = false;
};

// Like RunAndCollect, within `limits`: the program runs in a process group of its own, which is
// killed once the timeout has passed; output past the limit is read and dropped so the program
// never blocks on a full pipe. Fails only when the program cannot be started.
Result<BoundedRunOutput> RunAndCollect(const std::vector<std::string>& argv,
                                       const RunLimits& limits);

// "exit status N" or "signal: <name>" for a wait status, as a failed run is reported.
std::string DescribeWaitStatus(int wait_status);

}  // namespace corvane::process
