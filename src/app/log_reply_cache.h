// The console's log reply, kept while the engine log stands still.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/service.h"
#include "base/error.h"

namespace corvane::app {

// Replies of TailLog written as LogLinesJSON, kept while the log has not changed: a request for
// an unchanged log costs one lstat instead of a read, a split and an escaping pass.
//
// A log is known by its device, inode, size, and modification and change times (the change
// time cannot be set back by a user, so a file replaced by another with the same size and a
// copied modification time still differs). The file system stamps those times from a coarse
// clock, so a rewrite of the same size within one of its ticks would keep them all; a reply is
// therefore stored only for a log that has stood still for `settle` before it was looked at,
// when no later write can fall into the tick of the times it was stored under. A log that is
// being written to is read afresh on every request, as without the cache.
//
// Holds a few replies of bounded size; safe to call from several threads at once.
class LogReplyCache {
 public:
  // Longer than the coarsest time stamps of the file systems a state directory lives on.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);

  explicit LogReplyCache(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

  // LogLinesJSON(TailLog(service, lines)), or TailLog's failure. A reply served from the cache
  // is the very object stored, shared with the other callers that got it.
  Result<std::shared_ptr<const std::string>> Reply(const Service& service, std::int64_t lines);

 private:
  struct Key {
    std::string path;
    std::int64_t lines = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const std::string> reply;
  };
  // Replies kept at most, and the largest kept (a 200-line tail of a usual log is 20-40 KB).
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxReplyBytes = 1 << 20;

  const std::chrono::nanoseconds settle_;
  std::mutex mu_;
  std::array<Entry, kEntries> entries_;  // guarded by mu_
  std::size_t next_ = 0;                 // the entry replaced next; guarded by mu_
};

}  // namespace corvane::app
