#include "app/log_reply_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app/vpn_internal.h"
#include "base/files.h"

namespace corvane::app {
namespace {

std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

}  // namespace

Result<std::shared_ptr<const std::string>> LogReplyCache::Reply(const Service& service,
                                                                std::int64_t lines) {
  std::optional<Key> key;
  const std::string path = engineLogPath(service);
  // Anything but a regular file (none at all, a link) goes the uncached way, which says why.
  if (auto st = files::Lstat(path); st && S_ISREG(st->st_mode)) {
    const std::int64_t changed = Nanoseconds(st->st_ctim);
    const std::int64_t modified = Nanoseconds(st->st_mtim);
    key = Key{.path = path,
              .lines = logLineCount(lines),
              .device = st->st_dev,
              .inode = st->st_ino,
              .size = st->st_size,
              .modified_ns = modified,
              .changed_ns = changed};
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.reply && entry.key == *key) return entry.reply;
    }
    // Stored only when settled: see the class comment.
    if (NowNanoseconds() - std::max(changed, modified) < settle_.count()) key.reset();
  }

  CORVANE_ASSIGN_OR_RETURN(auto tail, TailLog(service, lines));
  auto reply = std::make_shared<const std::string>(LogLinesJSON(tail));
  // The read came after the lstat: should the log have changed in between, it now has other
  // times than the key, which will therefore never match again.
  if (key && reply->size() <= kMaxReplyBytes) {
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.reply && entry.key == *key) return reply;  // another request stored it first
    }
    entries_[next_] = Entry{std::move(*key), reply};
    next_ = (next_ + 1) % kEntries;
  }
  return reply;
}

}  // namespace corvane::app
