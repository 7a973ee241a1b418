#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"

extern char** environ;

namespace corvane::process {
namespace {

// A zombie has ended; only its parent's wait is missing. /proc/<pid>/stat reads
// "pid (comm) S ...", where comm may itself hold parentheses, so the state follows the last ')'.
bool isZombie(pid_t pid) {
  const std::vector<std::string> fields = proc::StatFields(pid);
  return !fields.empty() && fields[0] == "Z";
}

bool validPid(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// How far a live process may have started after its recorded start, for clock steps and the
// whole seconds of the boot time.
constexpr auto kStartTolerance = std::chrono::seconds(2);

// True when `run` appears as consecutive elements of `args` from index 1 on.
bool containsRun(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  if (run.empty()) return true;
  if (args.size() < run.size() + 1) return false;
  for (std::size_t i = 1; i + run.size() <= args.size(); ++i) {
    if (std::equal(run.begin(), run.end(), args.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

// True when the link `exe_link` (/proc/<pid>/exe) names `program`, both with links resolved.
// The kernel marks a program removed or replaced since the start with " (deleted)".
bool runsExecutable(const std::string& exe_link, const std::string& program) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(exe_link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string running(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (running.ends_with(kDeleted)) running.resize(running.size() - kDeleted.size());
  char resolved[PATH_MAX];
  const std::string wanted =
      ::realpath(program.c_str(), resolved) != nullptr ? std::string(resolved) : program;
  return running == wanted;
}

Result<void> signalProcessGroup(std::int64_t pid, int sig) {
  if (pid <= 1 || pid > INT_MAX) {
    return Fail(ErrnoError(EINVAL, "kill", "process group " + std::to_string(pid)));
  }
  pid_t target = static_cast<pid_t>(pid);
  if (::kill(-target, sig) == 0) return {};
  int group_errno = errno;
  if (group_errno == ESRCH) return {};
  if (::kill(target, sig) == 0) return {};
  if (errno == ESRCH) return {};
  return Fail(ErrnoError(group_errno, "kill", "process group " + std::to_string(pid)));
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool hasSlash(const std::string& name) { return name.find('/') != std::string::npos; }

// A relative program path would otherwise be resolved after the child changed its directory.
std::string programPath(const std::string& program, const std::string& working_dir) {
  if (working_dir.empty() || !hasSlash(program) || program.front() == '/') return program;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return program;
  return std::string(cwd) + "/" + program;
}

Failure spawnError(int code, const std::string& program) {
  if (code == ENOENT && !hasSlash(program)) {
    return Failure("exec: " + text::Quote(program) + ": executable file not found in $PATH");
  }
  return ErrnoError(code, "fork/exec", program);
}

// The children this process started and released: the only ones the reaper may collect, so
// that a child somebody still waits for (a run to completion) keeps its exit status.
std::mutex released_mutex;
std::set<pid_t> released_children;

void forgetReleased(pid_t pid) {
  std::lock_guard lock(released_mutex);
  released_children.erase(pid);
}

}  // namespace

Result<std::string> ExecutablePath() {
  Result<std::string> target = proc::ReadLink("/proc/self/exe");
  if (!target) return target;
  // The kernel marks a replaced or removed executable this way; the path is still the one the
  // program was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
  return target;
}

Result<std::string> ExecutableDir() {
  auto exe = ExecutablePath();
  if (!exe) return exe;
  return filepath::Dir(*exe);
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isProcessRunning(std::int64_t pid) {
  if (!validPid(pid)) return false;
  pid_t target = static_cast<pid_t>(pid);
  if (::kill(target, 0) != 0 && errno != EPERM) return false;
  return !isZombie(target);
}

std::optional<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  // The start time is field 22 of the stat line, the 20th after the command name.
  const std::vector<std::string> fields = proc::StatFields(pid);
  if (fields.size() < 20) return std::nullopt;
  const std::optional<unsigned long long> ticks =
      text::ParseInteger<unsigned long long>(fields[19]);
  if (!ticks) return std::nullopt;
  std::optional<long long> boot = proc::BootTime();
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return std::nullopt;
  auto since_boot = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(*ticks) / ticks_per_second));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since_boot;
}

std::optional<std::vector<std::string>> ProcessCommandLine(std::int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  std::optional<std::string> raw = proc::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool isRecordedProcessRunning(const RecordedProcess& recorded) {
  if (!isProcessRunning(recorded.pid)) return false;
  const std::string proc = "/proc/" + std::to_string(recorded.pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!recorded.executable.empty() && !runsExecutable(proc + "/exe", recorded.executable)) {
    return false;
  }
  if (recorded.started_by) {
    auto started = ProcessStartTime(recorded.pid);
    if (started && *started > *recorded.started_by + kStartTolerance) return false;
  }
  if (!recorded.arguments.empty()) {
    auto args = ProcessCommandLine(recorded.pid);
    if (args) {
      for (const auto& run : recorded.arguments) {
        if (!containsRun(*args, run)) return false;
      }
    }
  }
  return true;
}

std::set<int> ListeningTCPPorts(std::int64_t pid) {
  std::set<int> ports;
  if (!validPid(pid)) return ports;
  const std::set<std::string> inodes = proc::SocketInodes(pid);
  if (inodes.empty()) return ports;
  constexpr std::size_t kMaxTableBytes = 64 << 20;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::optional<std::string> text = proc::ReadFile(table, kMaxTableBytes);
    if (!text) continue;
    for (const proc::TcpSocket& socket : proc::TcpSockets(*text)) {
      if (!socket.listening || !inodes.contains(std::string(socket.inode))) continue;
      if (auto local = proc::ParseSocketAddress(socket.local)) ports.insert(local->port);
    }
  }
  return ports;
}

Result<void> terminateProcessGroup(std::int64_t pid) { return signalProcessGroup(pid, SIGTERM); }

Result<void> killProcessGroup(std::int64_t pid) { return signalProcessGroup(pid, SIGKILL); }

void CollectIfChild(std::int64_t pid) {
  if (!validPid(pid)) return;
  const pid_t got =
      files::RetryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG); });
  if (got == pid || (got < 0 && errno == ECHILD)) forgetReleased(static_cast<pid_t>(pid));
}

void AwaitExitOrKill(std::int64_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (isProcessRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (isProcessRunning(pid)) (void)killProcessGroup(pid);
  // A long-running caller (the web console) may be the process's parent: collect it so it
  // does not linger as a zombie.
  CollectIfChild(pid);
}

void Child::Release() {
  if (pid_ > 0 && !collected_) {
    std::lock_guard lock(released_mutex);
    released_children.insert(pid_);
  }
  pid_ = -1;
}

std::vector<pid_t> ReapReleasedChildren() {
  std::lock_guard lock(released_mutex);
  std::vector<pid_t> reaped;
  for (auto it = released_children.begin(); it != released_children.end();) {
    const pid_t got = files::RetryOnEintr([&] { return ::waitpid(*it, nullptr, WNOHANG); });
    if (got == *it) reaped.push_back(*it);
    // Ended (collected now or by someone else before): nothing more to wait for.
    if (got == *it || (got < 0 && errno == ECHILD)) {
      it = released_children.erase(it);
    } else {
      ++it;
    }
  }
  return reaped;
}

Result<void> StartReapingReleasedChildren(std::chrono::milliseconds interval) {
  static std::mutex start_mutex;
  static bool started = false;
  std::lock_guard lock(start_mutex);
  if (started) return {};
  try {
    std::thread([interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        (void)ReapReleasedChildren();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("start reaper: ") + e.what());
  }
  started = true;
  return {};
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), collected_(other.collected_), wait_status_(other.wait_status_) {
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = other.pid_;
  collected_ = other.collected_;
  wait_status_ = other.wait_status_;
  other.pid_ = -1;
  return *this;
}

bool Child::Exited() {
  if (collected_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t got = files::RetryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (got == pid_) {
    collected_ = true;
    wait_status_ = status;
    return true;
  }
  // ECHILD: someone else collected it, so it has ended too.
  return got < 0 && errno == ECHILD;
}

Result<int> Child::Wait() {
  if (collected_) return wait_status_;
  if (pid_ <= 0) return Fail(ErrnoError(ECHILD, "wait", ""));
  int status = 0;
  const pid_t got = files::RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
  if (got < 0) return Fail(ErrnoError(errno, "wait", ""));
  collected_ = true;
  wait_status_ = status;
  return status;
}

Result<Child> Spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return Fail(Failure("exec: no command"));
  }
  const std::string& program = options.argv[0];
  // Checked here because a failed chdir in the child would read like a missing program.
  if (!options.working_dir.empty()) {
    struct stat st {};
    if (::stat(options.working_dir.c_str(), &st) != 0) {
      return Fail(ErrnoError(errno, "chdir", options.working_dir));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError(ENOTDIR, "chdir", options.working_dir));
  }
  std::string path = programPath(program, options.working_dir);

  SpawnAttributes spawn;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(spawn.attr(), 0);
  }
  // The child starts with nothing blocked and SIGPIPE at its default, whatever threads of the
  // caller (an HTTP server, say) have arranged for themselves.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(spawn.attr(), &empty);
  posix_spawnattr_setsigdefault(spawn.attr(), &defaults);
  posix_spawnattr_setflags(spawn.attr(), flags);

  if (options.stdin_from == Stdin::kNull) {
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(spawn.actions(), options.output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(spawn.actions(), options.output_fd, STDERR_FILENO);
  }
  // Only the standard streams pass to the child: a descriptor some library opened without
  // close-on-exec (a server's listening socket, say) must not outlive us in it.
  posix_spawn_file_actions_addclosefrom_np(spawn.actions(), STDERR_FILENO + 1);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(spawn.actions(), options.working_dir.c_str());
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc =
      hasSlash(path)
          ? posix_spawn(&pid, path.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ)
          : posix_spawnp(&pid, path.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ);
  if (rc != 0) return Fail(spawnError(rc, program));
  // A PID only comes back once its earlier owner has been collected; the new child is held by
  // its handle and is not the reaper's to collect.
  forgetReleased(pid);
  return Child(pid);
}

namespace {

// Runs `argv` with its output collected through a pipe, within `limits` when there are any:
// then the child gets a process group of its own, which is killed at the timeout.
Result<BoundedRunOutput> collectOutput(const std::vector<std::string>& argv,
                                       const std::optional<RunLimits>& limits) {
  int fds[2];
  // Blocking on both ends: the child must wait on a full pipe, not fail to write; this side
  // reads only after poll has said there is something to read.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe", ""));
  files::UniqueFd read_end(fds[0]);
  files::UniqueFd write_end(fds[1]);

  SpawnOptions options;
  options.argv = argv;
  options.output_fd = write_end.get();
  options.new_process_group = limits.has_value();
  Result<Child> child = Spawn(options);
  // Our copy of the write end must go, or the read below would never see the end of the output.
  write_end.reset();
  if (!child) return Fail(child.error());

  BoundedRunOutput result;
  const std::size_t max_output =
      limits ? limits->max_output : std::numeric_limits<std::size_t>::max();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limits) deadline = std::chrono::steady_clock::now() + limits->timeout;
  char buffer[4096];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd pfd{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    // An interrupted or timed-out wait goes round again: the deadline test above ends the loop.
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
    const ssize_t n =
        files::RetryOnEintr([&] { return ::read(read_end.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    const std::size_t room = max_output - std::min(max_output, result.run.output.size());
    const std::size_t taken = std::min(room, static_cast<std::size_t>(n));
    result.run.output.append(buffer, taken);
    if (taken < static_cast<std::size_t>(n)) result.truncated = true;
  }
  if (result.timed_out) (void)killProcessGroup(child->pid());
  Result<int> status = child->Wait();
  if (!status) return Fail(status.error());
  result.run.exit_code = !result.timed_out && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result;
}

}  // namespace

Result<RunOutput> RunAndCollect(const std::vector<std::string>& argv) {
  Result<BoundedRunOutput> out = collectOutput(argv, std::nullopt);
  if (!out) return Fail(out.error());
  return out->run;
}

Result<BoundedRunOutput> RunAndCollect(const std::vector<std::string>& argv,
                                       const RunLimits& limits) {
  return collectOutput(argv, limits);
}

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::sigdescr_np(WTERMSIG(wait_status));
    return "signal: " + text::PlatformText(name != nullptr
                                               ? name
                                               : "signal " + std::to_string(WTERMSIG(wait_status)));
  }
  return "exit status unknown";
}

}  // namespace corvane::process
