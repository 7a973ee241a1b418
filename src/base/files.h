// Whole-file operations on the file system. Each call opens, works and closes within the call;
// nothing is cached. Failures are system errors ("open /x: permission denied") carrying the errno,
// so IsNotExist (base/error.h) tells a missing file apart from every other failure. Creation
// modes are given before the process umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace corvane::files {

// An owned file descriptor, closed when the owner goes away. Move-only.
// Calls `call` (a system call returning a negative number with errno on failure) again while it
// fails with EINTR, interrupted by a signal before it did anything.
template <class F>
auto RetryOnEintr(F call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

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

// Whether an operation on a path follows a symbolic link found at its last element.
enum class Links {
  // The link is followed, as for files the program does not own (the engine's templates).
  kFollow,
  // The link is refused ("open <path>: is a symbolic link"): the program's own files, in
  // directories where somebody else may have planted a link to a file of their choice.
  kRefuse,
};

// The most ReadFile reads unless told otherwise; far above any file the program keeps.
inline constexpr std::size_t kDefaultMaxFileBytes = 16 << 20;

// The whole content of the file at `path`, which must be a regular file of at most `max_bytes`.
// A missing file fails with an error for which IsNotExist holds; a directory fails with
// "read <path>: is a directory", a FIFO, device or socket with "read <path>: not a regular
// file" (at once: opening never waits for a writer), a larger file with "read <path>: file
// larger than <max_bytes> bytes".
Result<std::string> ReadFile(const std::string& path, Links links = Links::kFollow,
                             std::size_t max_bytes = kDefaultMaxFileBytes);

// The last `max_bytes` bytes (or fewer) of the regular file at `path`, read from the end, so
// memory and time do not grow with the file. A link is refused as with Links::kRefuse.
Result<std::string> ReadTail(const std::string& path, std::size_t max_bytes);

// What an atomic write does with the mode of a file that is already there.
enum class ExistingMode {
  // The new content keeps the old file's mode as far as the mode given allows (the permissions
  // both grant), so a planted world-writable file never keeps its looseness; a new file gets
  // the mode given.
  kKeep,
  // The file always ends up with exactly the mode given (the umask does not apply).
  kReplace,
};

// Replaces the file at `path` with `data` as a whole: the data goes into a fresh temporary file
// beside it (".<name>.tmp-<pid>-<random>"), which is flushed to disk and then renamed over
// `path`. A reader, or a writer killed at any moment, therefore sees the old content or the new
// one, never a mixture. A new file gets `mode` (before the umask); an existing one keeps its
// mode or gets exactly `mode`, as `existing` says, and keeps its owner where this process may
// give it. While the data is written the temporary file is readable by its owner alone whenever
// the final mode is not yet known to be wider. A symbolic link at `path` is replaced by the
// file, never written through, so a planted link cannot send the data elsewhere. A failure
// removes the temporary file and leaves `path` as it was; its message names `path`. A success
// also removes the temporary files of `path` that killed writers left behind.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             ExistingMode existing);

// An exclusive advisory lock (flock) on a lock file, held until the value goes away or the
// process ends. The descriptor is close-on-exec, so children never hold the lock. Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  // True while the lock is held.
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// Takes the exclusive lock on `path`, creating the file with `mode` (before the umask) when it
// is missing; the file is never removed. A symbolic link at `path` or anything but a regular
// file is refused. Waits while another process (or another descriptor of
// this one) holds it, until `ctx` ends: then fails with ctx's error.
Result<FileLock> LockFile(const std::string& path, mode_t mode, const Context& ctx);

// Creates the directory `path` and every missing parent with `mode` (before the umask).
// Succeeds when the directory already exists; fails with "mkdir <path>: not a directory" when
// `path` or a parent is something other than a directory.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Checks that the directory `path`, where the program keeps its own files, cannot be changed
// by anybody else: it must belong to this user (links followed) and be writable by nobody else,
// and its parent must belong to this user or root and be writable by others only when it is
// sticky (as /tmp is). A missing `path` passes when its parent does. The refusal names the
// directory and the remedy.
Result<void> CheckPrivateDirectory(const std::string& path);

// MkdirAll, then CheckPrivateDirectory.
Result<void> MkdirPrivate(const std::string& path, mode_t mode);

// Removes the file (or empty directory) at `path`. Absence fails with an error for which
// IsNotExist holds, so callers that treat "already gone" as success can say so.
Result<void> Remove(const std::string& path);

// Remove, where a path that does not exist counts as removed.
Result<void> RemoveIfExists(const std::string& path);

// Opens the file at `path` for appending, creating it with `mode` (before the umask) when new.
// A symbolic link at `path` or anything but a regular file is refused, so a planted link cannot
// make the program write to a file of somebody else's choosing.
// The descriptor is close-on-exec, so it never leaks into unrelated children; a child that
// should write to it receives it through posix_spawn_file_actions_adddup2, which gives the
// child its own inheritable copy.
Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode);

// The status of `path` with symbolic links followed.
Result<struct stat> Stat(const std::string& path);

// The status of `path` itself, a symbolic link included.
Result<struct stat> Lstat(const std::string& path);

// True when `path` (links followed) is a directory; false for absence and every failure.
bool IsDirectory(const std::string& path);

// True when `path` (links followed) names an existing entry that is not a directory; any
// failure to examine it counts as absent.
bool FileExists(const std::string& path);

}  // namespace corvane::files
