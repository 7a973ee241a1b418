// The reserved-port guard's parts: finding who listens on a local TCP port by reading /proc
// directly, telling a leftover engine of ours from anything else, and stopping the former.
// ProcessManager::CleanupReservedPorts is the entry point; the parts are here for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "singbox/template_contract.h"

namespace corvane::singbox {

// A port the engine needs, with the label the messages show for it.
struct ReservedPort {
  int port;
  std::string_view label;
};

// The ports the guard examines, in this order.
inline constexpr ReservedPort reservedPorts[] = {
    {kMixedInboundPort, "mixed inbound"},
    {kControllerPort, "Clash API controller"},
};

// Who holds a port: found is true when some TCP socket listens on it on a loopback or wildcard
// address; pid is 0 and exe empty when no process holding one of those sockets was identified.
struct PortOwner {
  std::int64_t pid = 0;
  std::string exe;
  bool found = false;
};

enum class PortOwnerClass { portOwnerUnidentified, portOwnerSameExecutable, portOwnerOther };

// Goes through reservedPorts in order; the first problem ends the guard.
Result<void> cleanupReservedPorts(const std::string& enginePath);

// Stops the old engine `pid` that holds `port` (SIGTERM to its group, SIGKILL after 2 s) and
// waits up to 1 s for the port to be released. Refuses, naming the holder, when `pid` is the
// calling process itself.
Result<void> cleanupStaleOwner(int port, std::string_view label, std::int64_t pid,
                               const std::string& exe);

// Unidentified when pid <= 0 or exe is blank; same executable when sameExecutablePath holds.
PortOwnerClass classifyPortOwner(std::int64_t pid, const std::string& exe,
                                 const std::string& enginePath);

// True when both cleaned paths are non-empty and equal byte for byte.
bool sameExecutablePath(const std::string& a, const std::string& b);

// Trimmed, symbolic links resolved (kept as they are when that fails), made absolute and
// lexically cleaned; empty for a blank path.
std::string cleanExecutablePath(const std::string& path);

// The holder of a listening TCP socket on `port` (loopback or wildcard address, IPv4 or IPv6).
// Fails only when /proc/net/tcp or /proc/net/tcp6 exists but cannot be read.
Result<PortOwner> findTCPPortOwner(int port);

// The inodes of listening sockets on `port` in /proc/net/tcp and /proc/net/tcp6.
Result<std::set<std::string>> listeningSocketInodes(int port);

// Adds to `inodes` the inodes of the listening sockets on `port` that `table` (the text of
// /proc/net/tcp or /proc/net/tcp6) lists.
void collectListeningInodes(std::string_view table, int port, std::set<std::string>& inodes);

// True for "<hex address>:<hex port>" with the port equal to `port` and the address 0.0.0.0,
// 127.0.0.1, :: or ::1 as /proc/net/tcp{,6} print them.
bool isLoopbackOrAnyListenAddress(std::string_view localAddress, int port);

// The first process (by /proc entry name in byte order) with a descriptor on one of the socket
// inodes, and its executable path (empty when unreadable).
PortOwner findProcessBySocketInode(const std::set<std::string>& inodes);

// The port is held by the process `pid` running `exe`, which the user has to close.
Failure occupiedPortError(int port, std::string_view label, std::int64_t pid,
                          const std::string& exe);

// The port is held by a process that could not be identified; names the command that shows it.
Failure unknownPortOwnerError(int port, std::string_view label);

}  // namespace corvane::singbox
