#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::files {
namespace {

// Retries a system call interrupted by a signal before it did anything.
template <class F>
auto RetryOnEintr(F call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(ErrnoError(errno, "write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return Fail(ErrnoError(errno, "open", path));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return Fail(ErrnoError(errno, "read", path));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); }));
  if (!fd) return Fail(ErrnoError(errno, "open", path));
  CORVANE_TRY(WriteAll(fd.get(), data, path));
  // A failed close can be the first report of a failed write (for instance on NFS).
  if (::close(fd.release()) != 0) return Fail(ErrnoError(errno, "close", path));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(ENOTDIR, "mkdir", path));
  }

  // Create the parent first: skip trailing separators, then the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t element_start = end;
  while (element_start > 0 && path[element_start - 1] != '/') --element_start;
  if (element_start > 1) {
    CORVANE_TRY(MkdirAll(path.substr(0, element_start - 1), mode));
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int mkdir_errno = errno;
    // Someone else may have created it meanwhile; that is success too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(mkdir_errno, "mkdir", path));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir on a file says ENOTDIR, so its error only matters when the path is a directory.
  int error = errno == ENOTDIR ? unlink_errno : errno;
  return Fail(ErrnoError(error, "remove", path));
}

Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode); }));
  if (!fd) return Fail(ErrnoError(errno, "open", path));
  return fd;
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(ErrnoError(errno, "chmod", path));
  return {};
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "lstat", path));
  return st;
}

bool IsDirectory(const std::string& path) {
  auto st = Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace corvane::files
