#include "support/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/reaper.h"

namespace corvane::testsupport {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  return {fds[0], fds[1]};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The argument vector, wrapped in setpriv when the run is as another user.
std::vector<std::string> BuildArgv(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options) {
  std::vector<std::string> argv;
  if (options.run_as) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(options.run_as->uid),
            "--regid=" + std::to_string(options.run_as->gid), "--clear-groups"};
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env = {{"PATH", kDefaultPath}};
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A process started as another user is setpriv until setpriv executes the program. Callers
// treat the returned PID as the program's (recording it as a running engine, for one), so the
// start waits, bounded, until the process no longer runs setpriv's executable.
void WaitForSetprivToHandOver(pid_t pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto target = std::filesystem::read_symlink(exe, ec);
    if (ec || target.filename() != "setpriv") return;  // executed, or already ended
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "process " << pid << " still runs setpriv after 10 s";
}

// Starts the child in a process group of its own with default signal dispositions (the test
// process ignores SIGPIPE; the child must not inherit that). `fds` are dup'ed onto 0, 1 and 2;
// -1 for stdin means /dev/null.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, int stdin_fd, int stdout_fd, int stderr_fd) {
  std::vector<std::string> argv = BuildArgv(program, args, options);
  std::vector<std::string> envp = BuildEnv(options);
  std::vector<char*> argv_p = Pointers(argv);
  std::vector<char*> envp_p = Pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv_p[0], &actions, &attr, argv_p.data(), envp_p.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

void IgnoreSigpipe() {
  // Writing the standard input of a program that has already exited must fail with EPIPE
  // instead of killing the test.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Reads what is available from `fd` into `out`; false at end of file or on error.
bool Drain(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

void Record(int status, RunResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  if (r.timed_out) os << "[timed out] ";
  if (r.term_signal != 0) {
    os << "killed by signal " << r.term_signal << " (" << strsignal(r.term_signal) << ")";
  } else {
    os << "exit status " << r.exit_code;
  }
  return os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n---";
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  BecomeChildSubreaper();
  IgnoreSigpipe();
  RunResult result;
  Pipe in, out = MakePipe(), err = MakePipe();
  if (options.stdin_text) in = MakePipe();

  pid_t pid = Spawn(program, args, options, in.read, out.write, err.write);
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(err.write);
  if (pid < 0) {
    CloseFd(in.write);
    CloseFd(out.read);
    CloseFd(err.read);
    return result;
  }
  for (int fd : {in.write, out.read, err.read}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // Both arms are views: a "" arm would make the result a temporary std::string copy, and the
  // view would outlive it.
  std::string_view pending_input =
      options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  if (pending_input.empty()) CloseFd(in.write);
  const auto deadline = Clock::now() + options.timeout;
  int status = 0;
  bool collected = false;
  // Read until the child has exited and its pipes are drained. Output that descendants write
  // after the child's exit is not waited for: they may hold the pipes open for a long time.
  while (!collected) {
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    ::poll(fds, 3, 20);
    if (out.read >= 0 && !Drain(out.read, result.out)) CloseFd(out.read);
    if (err.read >= 0 && !Drain(err.read, result.err)) CloseFd(err.read);
    if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in.write, pending_input.data(), pending_input.size());
      if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
      if (pending_input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseFd(in.write);
      }
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      collected = true;
    } else if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      collected = ::waitpid(pid, &status, 0) == pid;
    }
  }
  if (out.read >= 0) Drain(out.read, result.out);
  if (err.read >= 0) Drain(err.read, result.err);
  CloseFd(in.write);
  CloseFd(out.read);
  CloseFd(err.read);
  Record(status, result);
  return result;
}

RunResult RunCorvane(const std::vector<std::string>& args, const RunOptions& options) {
  return Run(CORVANE_BINARY, args, options);
}

BackgroundProcess BackgroundProcess::Start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const RunOptions& options,
                                           const std::string& stdout_path,
                                           const std::string& stderr_path) {
  BecomeChildSubreaper();
  IgnoreSigpipe();
  int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = -1;
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot open the output files " << stdout_path << ", " << stderr_path << ": "
                  << std::strerror(errno);
  } else {
    pid = Spawn(program, args, options, -1, out, err);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid > 0 && options.run_as) WaitForSetprivToHandOver(pid);
  return BackgroundProcess(pid);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), wait_status_(other.wait_status_) {}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    if (Running()) Stop();
    pid_ = std::exchange(other.pid_, -1);
    wait_status_ = other.wait_status_;
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() {
  if (Running()) Stop();
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0 || wait_status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // ECHILD: someone else (ReapExitedChildren) collected it.
  wait_status_ = r == pid_ ? status : -1;
  return false;
}

bool BackgroundProcess::WaitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

int BackgroundProcess::Stop(milliseconds grace) {
  if (Running()) {
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(grace)) {
      ::kill(pid_, SIGKILL);
      WaitForExit(milliseconds(10000));
    }
  }
  return wait_status_.value_or(-1);
}

}  // namespace corvane::testsupport
