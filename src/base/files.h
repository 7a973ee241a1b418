// Whole-file operations on the file system. Each call opens, works and closes within the call;
// nothing is cached. Failures are system errors ("open /x: permission denied") carrying the errno,
// so IsNotExist (base/error.h) tells a missing file apart from every other failure. Creation
// modes are given before the process umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::files {

// An owned file descriptor, closed when the owner goes away. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1 when empty.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole content of the file at `path`. A missing file fails with an error for which
// IsNotExist holds; a directory fails with "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);

// Replaces the whole content of the file at `path` with `data`. A new file is created with
// `mode` (before the umask); an existing file is truncated and keeps its mode. The parent
// directory must exist.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory `path` and every missing parent with `mode` (before the umask).
// Succeeds when the directory already exists; fails with "mkdir <path>: not a directory" when
// `path` or a parent is something other than a directory.
Status MkdirAll(const std::string& path, mode_t mode);

// Removes the file (or empty directory) at `path`. Absence fails with an error for which
// IsNotExist holds, so callers that treat "already gone" as success can say so.
Status Remove(const std::string& path);

// Opens the file at `path` for appending, creating it with `mode` (before the umask) when new.
// The descriptor is close-on-exec, so it never leaks into unrelated children; a child that
// should write to it receives it through posix_spawn_file_actions_adddup2, which gives the
// child its own inheritable copy.
Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode);

// Sets the permission bits of `path` to `mode` exactly (the umask does not apply).
Status Chmod(const std::string& path, mode_t mode);

// The status of `path` with symbolic links followed.
Result<struct stat> Stat(const std::string& path);

// The status of `path` itself, a symbolic link included.
Result<struct stat> Lstat(const std::string& path);

// True when `path` (links followed) is a directory; false for absence and every failure.
bool IsDirectory(const std::string& path);

}  // namespace corvane::files
