/*
 * Finds who listens on the engine's reserved local TCP ports by reading /proc directly:
 * listeningSocketInodes collects the socket inodes listening on a port at a loopback or wildcard
 * address, and findProcessBySocketInode scans every /proc/<pid> for a descriptor on one of them.
 * cleanupReservedPorts runs this for each reserved port and classifies the holder by comparing
 * cleaned executable paths with the engine's. A leftover engine from the same executable is
 * stopped by cleanupStaleOwner; any other holder ends the guard with an error. Each call rereads
 * /proc, so no state is kept between calls.
 */
#include "singbox/ports.h"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;

constexpr auto kTermGrace = 2s;
// With kPoll this allows about ten checks of the port before giving up.
constexpr auto kReleaseWait = 1s;
constexpr auto kPoll = 100ms;

Failure checkPortError(int port, Failure cause) {
  return Failure::Wrap(fmt::format("检查端口 127.0.0.1:{} 失败：", port), std::move(cause));
}

// The names of a directory's entries in byte order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> sortedEntries(const std::string& dir) {
  // An unlistable directory yields nullopt, which findProcessBySocketInode reports as no
  // identified owner rather than as an error.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting fixes which process wins when several share the socket; it is byte order, so "100"
  // sorts before "99".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<void> cleanupReservedPorts(const std::string& enginePath) {
  // The first failing port returns at once, and later ports are not examined.
  for (const ReservedPort& reserved : reservedPorts) {
    Result<PortOwner> owner = findTCPPortOwner(reserved.port);
    if (!owner) return Fail(checkPortError(reserved.port, owner.error()));
    // Nothing listens on the port, so there is nothing to clean.
    if (!owner->found) continue;
    switch (classifyPortOwner(owner->pid, owner->exe, enginePath)) {
      case PortOwnerClass::portOwnerSameExecutable:
        CORVANE_TRY(cleanupStaleOwner(reserved.port, reserved.label, owner->pid, owner->exe));
        break;
      case PortOwnerClass::portOwnerOther:
        return Fail(occupiedPortError(reserved.port, reserved.label, owner->pid, owner->exe));
      case PortOwnerClass::portOwnerUnidentified:
        return Fail(unknownPortOwnerError(reserved.port, reserved.label));
    }
  }
  return {};
}

Result<void> cleanupStaleOwner(int port, std::string_view label, std::int64_t pid,
                               const std::string& exe) {
  // Never signal ourselves: a process group signal would end the caller too.
  if (pid == ::getpid()) return Fail(occupiedPortError(port, label, pid, exe));
  if (Result<void> st = process::terminateProcessGroup(pid); !st) {
    return Fail(Failure::Wrap(
        fmt::format(
            "端口 127.0.0.1:{}（{}）被旧的 Corvane sing-box 进程占用，自动停止 PID {} 失败：", port,
            label, pid),
        st.error()));
  }
  // A process can have exited while its socket is still reported briefly, so the port is polled
  // below before success is returned.
  process::AwaitExitOrKill(pid, kTermGrace);

  auto release_end = std::chrono::steady_clock::now() + kReleaseWait;
  while (std::chrono::steady_clock::now() < release_end) {
    Result<PortOwner> owner = findTCPPortOwner(port);
    if (!owner) return Fail(checkPortError(port, owner.error()));
    // Free, or taken by someone else meanwhile: either way our old engine has let go.
    if (!owner->found || owner->pid != pid) return {};
    std::this_thread::sleep_for(kPoll);
  }
  // Reached when the same PID still holds the port after kReleaseWait.
  return Fail(fmt::format(
      "端口 127.0.0.1:{}（{}）被旧的 Corvane sing-box 进程占用，自动停止 PID {} 后端口仍未释放",
      port, label, pid));
}

PortOwnerClass classifyPortOwner(std::int64_t pid, const std::string& exe,
                                 const std::string& enginePath) {
  // A found port whose process was not matched arrives here with pid 0 and an empty exe. It is
  // classed as unidentified, so cleanupReservedPorts reports it with unknownPortOwnerError.
  if (pid <= 0 || text::TrimSpace(exe).empty()) return PortOwnerClass::portOwnerUnidentified;
  if (sameExecutablePath(exe, enginePath)) return PortOwnerClass::portOwnerSameExecutable;
  return PortOwnerClass::portOwnerOther;
}

bool sameExecutablePath(const std::string& a, const std::string& b) {
  std::string clean_a = cleanExecutablePath(a);
  std::string clean_b = cleanExecutablePath(b);
  // The emptiness test keeps two blank or unresolvable paths from counting as the same executable.
  return !clean_a.empty() && clean_a == clean_b;
}

std::string cleanExecutablePath(const std::string& path) {
  std::string trimmed(text::TrimSpace(path));
  if (trimmed.empty()) return "";
  std::string resolved = trimmed;
  // realpath with a null buffer allocates the result, which is freed here; on failure the trimmed
  // text is kept.
  if (char* real = ::realpath(trimmed.c_str(), nullptr)) {
    resolved = real;
    ::free(real);
  }
  Result<std::string> absolute = filepath::Abs(resolved);
  // When Abs fails, the unresolved path is still cleaned lexically.
  return filepath::Clean(absolute ? *absolute : resolved);
}

Result<PortOwner> findTCPPortOwner(int port) {
  Result<std::set<std::string>> inodes = listeningSocketInodes(port);
  if (!inodes) return Fail(inodes.error());
  if (inodes->empty()) return PortOwner{};
  // found is set even when no process matched, so a held port is never reported as free.
  PortOwner owner = findProcessBySocketInode(*inodes);
  owner.found = true;
  return owner;
}

Result<std::set<std::string>> listeningSocketInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = files::ReadFile(table);
    if (!text) {
      // A system without IPv6 has no tcp6 table.
      if (IsNotExist(text.error())) continue;
      return Fail(text.error());
    }
    collectListeningInodes(*text, port, inodes);
  }
  return inodes;
}

void collectListeningInodes(std::string_view table, int port, std::set<std::string>& inodes) {
  for (const proc::TcpSocket& socket : proc::TcpSockets(table)) {
    if (socket.listening && isLoopbackOrAnyListenAddress(socket.local, port)) {
      inodes.emplace(socket.inode);
    }
  }
}

bool isLoopbackOrAnyListenAddress(std::string_view localAddress, int port) {
  const std::optional<proc::SocketAddress> local = proc::ParseSocketAddress(localAddress);
  if (!local || local->port != port) return false;
  std::string address;
  for (char c : local->address) {
    // ASCII uppercasing lets lowercase hex digits match the constants below.
    address += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  if (address.size() == 8) return address == "00000000" || address == "0100007F";
  // 32 digits are an IPv6 address printed as four host-order words, so ::1 appears as
  // "...01000000" rather than ending in "1".
  if (address.size() == 32) {
    return address == std::string(32, '0') || address == "00000000000000000000000001000000";
  }
  return false;
}

PortOwner findProcessBySocketInode(const std::set<std::string>& inodes) {
  std::optional<std::vector<std::string>> entries = sortedEntries("/proc");
  if (!entries) return {};
  for (const std::string& name : *entries) {
    const std::optional<std::int64_t> pid =
        text::IsDigits(name) ? text::ParseInteger<std::int64_t>(name) : std::nullopt;
    if (!pid || !files::IsDirectory("/proc/" + name)) continue;
    // A process gone meanwhile, or not ours to read, has no descriptors to show.
    for (const std::string& inode : proc::SocketInodes(*pid)) {
      if (inodes.contains(inode)) {
        // An unreadable exe link leaves exe empty, which classifyPortOwner treats as unidentified.
        return PortOwner{*pid, proc::ReadLink("/proc/" + name + "/exe").value_or(""), true};
      }
    }
  }
  return {};
}

Failure occupiedPortError(int port, std::string_view label, std::int64_t pid,
                          const std::string& exe) {
  return Failure(
      fmt::format("端口 127.0.0.1:{}（{}）已被占用，PID：{}，进程：{}。请关闭冲突程序后重试", port,
                  label, pid, exe));
}

Failure unknownPortOwnerError(int port, std::string_view label) {
  return Failure(fmt::format(
      "端口 127.0.0.1:{}（{}）已被占用，但无法识别占用进程。请手动检查：sudo ss -lntp | grep ':{}'",
      port, label, port));
}

}  // namespace corvane::singbox
