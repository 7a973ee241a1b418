// Collecting processes that the test did not start directly.
//
// Programs under test start children that outlive them (the engine, the background console).
// When such a parent exits, its children are handed to the nearest "child subreaper" ancestor,
// or to PID 1, which on the test machines does not collect them: they would stay zombies, and a
// zombie still answers signal 0, so "is it running?" would stay true. Tests that start such
// programs make the test process a subreaper and collect the children themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace corvane::testsupport {

// Makes this process the subreaper of every descendant. Idempotent; Run() calls it.
void BecomeChildSubreaper();

// Collects every child that has already ended, without blocking, and returns their PIDs.
// Processes owned by a live BackgroundProcess handle may be collected too; the handle copes.
std::vector<pid_t> ReapExitedChildren();

// Waits up to `timeout` for the process `pid` to end: collects it when it is a child (adopted
// ones included), and otherwise watches signal 0. True when it has ended.
bool WaitForProcessExit(pid_t pid, std::chrono::milliseconds timeout);

// Kills the process `pid` with SIGKILL (never a group, never a PID of 1 or less) and waits up to
// `timeout` for it to end. True when it has ended.
bool KillAndReap(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace corvane::testsupport
