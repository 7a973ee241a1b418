// Following the engine log as it grows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "app/live.h"
#include "app/vpn_internal.h"
#include "base/files.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// How often the log is looked at; a line shows up at most this late.
constexpr auto kFollowPoll = 200ms;
constexpr std::size_t kReadChunk = 64 << 10;

}  // namespace

LogFollower::LogFollower(std::string path, std::function<Result<void>(std::string_view)> onLine)
    : path_(std::move(path)), onLine_(std::move(onLine)) {
  // From now on: a log that exists is followed from its current end.
  if (auto st = files::Stat(path_); st && S_ISREG(st->st_mode)) {
    file_ = std::pair{st->st_dev, st->st_ino};
    offset_ = st->st_size;
  }
}

LogFollower::LogFollower(const Service& service,
                         std::function<Result<void>(std::string_view)> onLine)
    : LogFollower(engineLogPath(service), std::move(onLine)) {}

Result<void> LogFollower::ReadNew(const Context& ctx, std::size_t max_bytes) {
  files::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      restartAt({});  // whatever appears next is read from its first line
      return {};
    }
    return Fail(ErrnoError(errno, "open", path_));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path_));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path_ + ": not a regular file");
  const std::pair file{st.st_dev, st.st_ino};
  if (file_ != file || st.st_size < offset_) restartAt(file);

  char buffer[kReadChunk];
  std::size_t read = 0;
  while (!ctx.Done() && read < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - read);
    const ssize_t n = files::RetryOnEintr([&] { return ::pread(fd.get(), buffer, want, offset_); });
    if (n < 0) return Fail(ErrnoError(errno, "read", path_));
    if (n == 0) break;
    offset_ += n;
    read += static_cast<std::size_t>(n);
    CORVANE_TRY(consume(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  return {};
}

void LogFollower::restartAt(std::optional<std::pair<dev_t, ino_t>> file) {
  if (file_ == file && offset_ == 0) return;
  file_ = file;
  offset_ = 0;
  partial_.clear();
}

Result<void> LogFollower::consume(std::string_view data) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    const std::string_view piece = data.substr(0, nl);
    const std::size_t room = kMaxFollowedLine - partial_.size();
    if (piece.size() > room) {
      // A line too long to keep is handed over in pieces of the bound.
      partial_.append(piece.substr(0, room));
      CORVANE_TRY(onLine_(partial_));
      partial_.clear();
      data.remove_prefix(room);
      continue;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) break;
    CORVANE_TRY(onLine_(partial_));
    partial_.clear();
    data.remove_prefix(nl + 1);
  }
  return {};
}

Result<void> FollowLog(const Service& service, const Context& ctx,
                       const std::function<Result<void>(std::string_view)>& onLine) {
  LogFollower follower(service, onLine);
  while (!ctx.Done()) {
    CORVANE_TRY(follower.ReadNew(ctx));
    if (!ctx.SleepFor(kFollowPoll)) break;
  }
  return {};
}

}  // namespace corvane::app
