#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/random.h"
#include "base/text.h"

namespace corvane::files {
namespace {

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(ErrnoError(errno, "write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "<dir>/.<name>.tmp-<pid>-<random>": hidden, never the name a reader opens, and unique to this
// writer even among threads and processes writing the same file at once.
Result<std::string> tempNameBeside(const std::string& target) {
  Result<std::string> nonce = random::RandomHex(8);
  if (!nonce) return Fail(nonce.error());
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + *nonce;
}

// The directory that holds `target`.
std::string directoryOf(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

// Removes the temporary files that writers of `target` killed before their rename left behind:
// ours (same owner) whose writer's process no longer exists. A live writer's file, or one whose
// PID has been reused, stays. Best effort: at most kMaxEntries entries are looked at.
void removeAbandonedTemps(const std::string& target) {
  constexpr int kMaxEntries = 4096;
  const std::size_t slash = target.rfind('/');
  const std::string prefix =
      "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
  const std::unique_ptr<DIR, int (*)(DIR*)> opened(::opendir(directoryOf(target).c_str()),
                                                   ::closedir);
  DIR* listing = opened.get();
  if (listing == nullptr) return;
  const pid_t self = ::getpid();
  int seen = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++seen > kMaxEntries) break;
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const std::string_view pid_text = rest.substr(0, rest.find('-'));
    const std::optional<pid_t> pid =
        text::IsDigits(pid_text) ? text::ParseInteger<pid_t>(pid_text) : std::nullopt;
    if (!pid || *pid <= 0 || *pid == self || pid_text.size() == rest.size()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
}

// Makes a completed rename survive a crash; failure only costs that durability.
void syncDirectoryOf(const std::string& target) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd) (void)::fsync(fd.get());
}

// Opens `path` with `flags`, refusing a symbolic link when `links` says so and anything but a
// regular file. O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it is
// cleared again, as it means nothing for a regular file.
Result<UniqueFd> openRegular(const std::string& path, int flags, Links links, mode_t mode,
                             const char* op) {
  flags |= O_CLOEXEC | O_NONBLOCK;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), flags, mode); }));
  if (!fd) {
    const int open_errno = errno;
    struct stat st;
    if (open_errno == ELOOP && links == Links::kRefuse && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(std::string(op) + " " + path + ": is a symbolic link");
    }
    if (open_errno == ENXIO) return Fail(std::string(op) + " " + path + ": not a regular file");
    return Fail(ErrnoError(open_errno, op, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) return Fail(std::string(op) + " " + path + ": not a regular file");
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags >= 0) (void)::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path, Links links, std::size_t max_bytes) {
  Result<UniqueFd> fd = openRegular(path, O_RDONLY, links, 0, "open");
  if (!fd) return Fail(fd.error());
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
    if (n < 0) return Fail(ErrnoError(errno, "read", path));
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> ReadTail(const std::string& path, std::size_t max_bytes) {
  Result<UniqueFd> fd = openRegular(path, O_RDONLY, Links::kRefuse, 0, "open");
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t want = std::min(size, max_bytes);
  // The window is read straight into the string's storage, which is not zero-filled first.
  std::string tail;
  int read_errno = 0;
  tail.resize_and_overwrite(want, [&](char* data, std::size_t) {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = RetryOnEintr([&] {
        return ::pread(fd->get(), data + got, want - got, static_cast<off_t>(size - want + got));
      });
      if (n < 0) read_errno = errno;
      if (n <= 0) break;  // a failure, or the file shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (read_errno != 0) return Fail(ErrnoError(read_errno, "read", path));
  return tail;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             ExistingMode existing) {
  // A link is replaced, never followed: lstat sees the link itself, and the rename below puts
  // the file in its place.
  const std::string& target = path;
  struct stat old {};
  const bool exists = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The mode the file ends with; none when a new file simply takes `mode` less the umask.
  std::optional<mode_t> final_mode;
  if (existing == ExistingMode::kReplace) {
    final_mode = mode;
  } else if (exists) {
    final_mode = old.st_mode & mode & 07777;
  }

  Result<std::string> temp = tempNameBeside(target);
  if (!temp) return Fail(temp.error());
  // Owner-only until the content is complete, unless the file will be created with `mode`
  // anyway: the old file may have been tighter than `mode`, and a secret must never be readable
  // by others, not even for the moment before fchmod.
  const mode_t create_mode = final_mode ? 0600 : mode;
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode); }));
  if (!fd) return Fail(ErrnoError(errno, "open", path));

  auto discard = [&](Failure error) -> Result<void> {
    fd.reset();
    ::unlink(temp->c_str());
    return Fail(std::move(error));
  };
  if (Result<void> written = WriteAll(fd.get(), data, path); !written)
    return discard(written.error());
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only a privileged writer may hand the file back to its owner; otherwise it becomes ours,
    // as any replaced file does.
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) {
    return discard(ErrnoError(errno, "chmod", path));
  }
  if (RetryOnEintr([&] { return ::fsync(fd.get()); }) != 0) {
    return discard(ErrnoError(errno, "sync", path));
  }
  if (::close(fd.release()) != 0) return discard(ErrnoError(errno, "close", path));
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    return discard(ErrnoError(errno, "rename", path));
  }
  removeAbandonedTemps(target);
  syncDirectoryOf(target);
  return {};
}

Result<FileLock> LockFile(const std::string& path, mode_t mode, const Context& ctx) {
  using namespace std::chrono_literals;
  Result<UniqueFd> fd = openRegular(path, O_RDWR | O_CREAT, Links::kRefuse, mode, "open");
  if (!fd) return Fail(fd.error());
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(*fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(ErrnoError(errno, "lock", path));
    if (!ctx.SleepFor(20ms)) return Fail(*ctx.Err());
  }
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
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

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir on a file says ENOTDIR, so its error only matters when the path is a directory.
  int error = errno == ENOTDIR ? unlink_errno : errno;
  return Fail(ErrnoError(error, "remove", path));
}

Result<void> RemoveIfExists(const std::string& path) {
  Result<void> removed = Remove(path);
  if (!removed && !IsNotExist(removed.error())) return removed;
  return {};
}

Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode) {
  return openRegular(path, O_WRONLY | O_CREAT | O_APPEND, Links::kRefuse, mode, "open");
}

Result<void> CheckPrivateDirectory(const std::string& path) {
  const uid_t me = ::geteuid();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError(ENOTDIR, "mkdir", path));
    if (st.st_uid != me) {
      return Fail("目录 " + path +
                  " 不属于当前用户，其他用户可以替换其中的文件；请删除它或改用自己的目录");
    }
    if ((st.st_mode & 022) != 0) {
      return Fail("目录 " + path + " 可被其他用户写入；请运行：chmod go-w " + path);
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return Fail(ErrnoError(errno, "stat", path));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // left to mkdir to create or report
    return Fail(ErrnoError(errno, "stat", parent));
  }
  if (st.st_uid != me && st.st_uid != 0) {
    return Fail("目录 " + parent + " 不属于当前用户，其他用户可以替换 " + path +
                "；请改用自己的目录");
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fail("目录 " + parent + " 可被其他用户写入且未设置粘滞位，其他用户可以替换 " + path +
                "；请运行：chmod go-w " + parent);
  }
  return {};
}

Result<void> MkdirPrivate(const std::string& path, mode_t mode) {
  CORVANE_TRY(CheckPrivateDirectory(path));
  CORVANE_TRY(MkdirAll(path, mode));
  return CheckPrivateDirectory(path);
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

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace corvane::files
