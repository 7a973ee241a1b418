/*
 * Makes the test process a child subreaper and collects ended processes, both its own children and
 * orphans adopted through the subreaper, by polling waitpid without blocking. When a PID is not
 * (or no longer) a child, WaitForProcessExit falls back to signal 0 to see whether it still
 * exists.
 */
#include "support/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvane::testsupport {

void BecomeChildSubreaper() {
  // The static initializer runs prctl once per process; a failure only records a test failure.
  static const bool done = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      ADD_FAILURE() << "prctl(PR_SET_CHILD_SUBREAPER): " << std::strerror(errno);
    }
    return true;
  }();
  (void)done;
}

std::vector<pid_t> ReapExitedChildren() {
  std::vector<pid_t> reaped;
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    // A result of 0 means some children remain but none has ended, and -1 means there are no
    // children; either ends the loop.
    if (pid <= 0) break;
    reaped.push_back(pid);
  }
  return reaped;
}

bool WaitForProcessExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // Not (or no longer) our child: watch it from outside.
    if (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Polls every 10 ms; with a zero timeout the PID is checked once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool KillAndReap(pid_t pid, std::chrono::milliseconds timeout) {
  // 0 and negative PIDs would signal process groups, and 1 is init, so these are refused.
  if (pid <= 1) return false;
  ::kill(pid, SIGKILL);
  return WaitForProcessExit(pid, timeout);
}

}  // namespace corvane::testsupport
