#!/usr/bin/env python3
"""Runs a command as the child subreaper of everything it starts, and collects what it leaves.

    reaper.py COMMAND [ARG...]

The browser tests start consoles, and the consoles start engines in process groups of their
own. When a parent ends first, its children are handed to the nearest subreaper ancestor, or to
PID 1, which on the test machines never collects them: they would stay zombies, and a zombie
still answers signal 0, so a later "is it running?" would be wrong. This wrapper takes the
subreaper role, collects every process that ends beneath it while the command runs, and, once
the command has ended, kills by PID whatever it had adopted and not yet collected (and says so).

Exits with the command's status (128 + N when signal N ended it). SIGTERM and SIGINT are passed
on to the command.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reaper: prctl: " + os.strerror(ctypes.get_errno()))


def children_of(parent):
    """PIDs whose parent is `parent`, read from /proc/<pid>/stat."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == parent:
            found.append(int(name))
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return "?"


def reap_ready():
    """Collects every child that has ended, without blocking."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: reaper.py COMMAND [ARG...]")
    become_subreaper()
    command = sys.argv[1:]
    child = os.posix_spawnp(command[0], command, os.environ)

    def forward(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)

    status = None
    while status is None:
        try:
            pid, wait_status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child:
            status = wait_status

    # Whatever is still beneath us was started by the command and not stopped by it. A killed
    # process's own children come to us in turn, so repeat until nothing is left.
    for _ in range(50):
        reap_ready()
        leftovers = children_of(os.getpid())
        if not leftovers:
            break
        for pid in leftovers:
            print(f"reaper: stopping leftover process {pid}: {command_line(pid)}", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in leftovers:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass

    if status is None:
        sys.exit("reaper: lost track of the command")
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
