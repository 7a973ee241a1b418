// Reading the kernel's process and socket tables under /proc: the one place that knows their
// formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::proc {

// A file of /proc read whole, up to `max_bytes` (its size is not known before it is read);
// nothing when it cannot be read or holds more.
std::optional<std::string> ReadFile(const std::string& path, std::size_t max_bytes = 1 << 20);

// Where a link such as /proc/<pid>/exe or /proc/<pid>/fd/<n> points, however long.
Result<std::string> ReadLink(const std::string& path);

// The inode of a descriptor link "socket:[<inode>]", or nothing for any other link.
std::optional<std::string> SocketInode(std::string_view link);

// The inodes of the sockets among the process's open descriptors; empty when they cannot be
// read (the process is gone, or not ours to look at).
std::set<std::string> SocketInodes(std::int64_t pid);

// A "<hex address>:<hex port>" field of /proc/net/tcp{,6}.
struct SocketAddress {
  std::string_view address;  // hex digits as printed (8 for IPv4, 32 for IPv6)
  int port = 0;
};
std::optional<SocketAddress> ParseSocketAddress(std::string_view field);

// One row of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocket {
  std::string_view local;  // the local address field as printed
  bool listening = false;
  std::string_view inode;
};

// The rows of a /proc/net/tcp{,6} text; the heading and rows of fewer than ten fields are
// skipped. The views point into `table`.
std::vector<TcpSocket> TcpSockets(std::string_view table);

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<long long> BootTime();

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses: the first one is the state. Empty when the process is gone.
std::vector<std::string> StatFields(std::int64_t pid);

}  // namespace corvane::proc
