// File helpers for assertions. They fail the current test (without stopping it) when the file
// system refuses, so a test reads as a list of expectations.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace corvane::testsupport {

// The whole content of `path`; "" and a test failure when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `content` to `path`, creating missing parent directories and the file with
// `mode`; the mode is then set exactly, whatever the umask.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// True when something exists at `path` (a dangling symbolic link included).
bool Exists(const std::string& path);

// The permission bits of `path` (for instance 0600); -1 and a test failure when it is missing.
int FileMode(const std::string& path);

// The number of threads of this process, from /proc/self/task.
std::size_t ThreadCount();

}  // namespace corvane::testsupport
