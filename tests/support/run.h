// Running programs from tests.
//
// Run() starts a program with an argument list (no shell) and an environment built from scratch
// (PATH plus exactly what the test sets), feeds it optional standard input, and collects its
// standard output, standard error and how it ended. A run that outlives its timeout is killed
// with its whole process group and reported as timed out. RunAs runs the program as another user
// through `setpriv`, which is how the unprivileged paths are tested when the suite runs as root.
//
// BackgroundProcess starts a long-lived program (a console, an engine) whose output goes to
// files, and stops it by its PID when asked or when the handle goes away.
//
//   corvane::testsupport::Sandbox sandbox;
//   auto r = corvane::testsupport::RunCorvane({"status"}, {.env = sandbox.Env()});
//   EXPECT_EQ(r.exit_code, 0) << r;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::testsupport {

// A user to run a program as.
struct RunAs {
  uid_t uid;
  gid_t gid;
};
// The unprivileged user of the test machine.
inline constexpr RunAs kNobody{65534, 65534};

// The PATH every program run by the helpers gets.
inline constexpr const char* kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct RunOptions {
  // The environment besides PATH; an entry for PATH replaces the default one.
  std::map<std::string, std::string> env;
  // Written to the program's standard input, which is then closed; without it the standard
  // input is /dev/null.
  std::optional<std::string> stdin_text;
  // Runs the program as this user (through setpriv, with no supplementary groups).
  std::optional<RunAs> run_as;
  // The program's working directory; empty keeps the test's.
  std::string cwd;
  // After this long the program's process group is killed and the run reports timed_out.
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  std::string out;
  std::string err;
  // The exit status when the program exited; -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the program, 0 when it exited.
  int term_signal = 0;
  bool timed_out = false;
};

// Prints a result for failure messages: how it ended, then both streams.
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// Runs `program` with `args` as described by `options` and waits for it to end. Inside a TEST body
// write it as testsupport::Run: unqualified, Run names the test's own method.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the corvane binary of this build.
RunResult RunCorvane(const std::vector<std::string>& args, const RunOptions& options = {});

// A program running in the background, in a process group of its own, with its standard input
// from /dev/null and its standard output and standard error appended to files. The handle stops
// the process (SIGTERM, then SIGKILL) when it goes away. Move-only.
class BackgroundProcess {
 public:
  // Starts `program`; stdout/stderr go to `stdout_path`/`stderr_path` (created when missing).
  // A failure to start fails the current test and yields a handle without a process.
  static BackgroundProcess Start(const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& options, const std::string& stdout_path,
                                 const std::string& stderr_path);

  BackgroundProcess() = default;
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // The process ID, or -1 for an empty handle.
  pid_t pid() const { return pid_; }
  // True while the process has not ended (an ended process is collected here).
  bool Running();
  // Waits up to `timeout` for the process to end by itself; true when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // Sends SIGTERM to the process, waits up to `grace`, then SIGKILL, and collects it.
  // Returns the wait status (as waitpid reports it), or -1 when it was collected elsewhere.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // The wait status once the process has been collected.
  std::optional<int> wait_status() const { return wait_status_; }

 private:
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

}  // namespace corvane::testsupport
