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

// Where the follower stands in the log: which file (a log replaced by another is a new one) and
// how far it has read.
struct Position {
  std::optional<std::pair<dev_t, ino_t>> file;
  off_t offset = 0;
};

class LogFollower {
 public:
  LogFollower(std::string path, const std::function<corvane::Status(std::string_view)>& onLine)
      : path_(std::move(path)), onLine_(onLine) {
    // From now on: a log that exists is followed from its current end.
    if (auto st = files::Stat(path_); st && S_ISREG(st->st_mode)) {
      position_ = {std::pair{st->st_dev, st->st_ino}, st->st_size};
    }
  }

  // Hands over every complete line appended since the last call.
  corvane::Status ReadNew(const Context& ctx) {
    files::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) {
        restartAt({});  // whatever appears next is read from its first line
        return {};
      }
      return std::unexpected(ErrnoError(errno, "open", path_));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError(errno, "stat", path_));
    if (!S_ISREG(st.st_mode)) return Fail("read " + path_ + ": not a regular file");
    const std::pair file{st.st_dev, st.st_ino};
    if (position_.file != file || st.st_size < position_.offset) restartAt(file);

    char buffer[kReadChunk];
    while (!ctx.Done()) {
      const ssize_t n = files::RetryOnEintr(
          [&] { return ::pread(fd.get(), buffer, sizeof buffer, position_.offset); });
      if (n < 0) return std::unexpected(ErrnoError(errno, "read", path_));
      if (n == 0) break;
      position_.offset += n;
      CORVANE_TRY(consume(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    return {};
  }

 private:
  void restartAt(std::optional<std::pair<dev_t, ino_t>> file) {
    if (position_.file == file && position_.offset == 0) return;
    position_ = {file, 0};
    partial_.clear();
  }

  corvane::Status consume(std::string_view data) {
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

  std::string path_;
  const std::function<corvane::Status(std::string_view)>& onLine_;
  Position position_;
  std::string partial_;
};

}  // namespace

corvane::Status FollowLog(const Service& service, const Context& ctx,
                          const std::function<corvane::Status(std::string_view)>& onLine) {
  LogFollower follower(engineLogPath(service), onLine);
  while (!ctx.Done()) {
    CORVANE_TRY(follower.ReadNew(ctx));
    if (!ctx.SleepFor(kFollowPoll)) break;
  }
  return {};
}

}  // namespace corvane::app
