// Archives built in memory: the POSIX ustar format and gzip compression, enough for a small
// .tar.gz of text files that any tar can unpack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::archive {

// One regular file in a tar archive.
struct TarEntry {
  // The path inside the archive, relative, at most 100 bytes.
  std::string name;
  std::string content;
  mode_t mode = 0644;
};

// The ustar archive of `entries`, in order, every file stamped with `mtime` (seconds since the
// epoch) and owned by uid and gid 0, closed by the two empty blocks. Fails for a name that is
// empty, absolute, longer than 100 bytes or holds "..", without writing anything.
Result<std::string> Tar(const std::vector<TarEntry>& entries, std::int64_t mtime);

// `data` compressed in the gzip format.
Result<std::string> Gzip(std::string_view data);

}  // namespace corvane::archive
