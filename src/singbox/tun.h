// The TUN capability check: the engine may create its TUN interface when this process runs as
// root or its executable carries CAP_NET_ADMIN. Also the two forms of the command that grants it.
#pragma once

#include <string>
#include <vector>

namespace corvane::singbox {

// Whether the engine at `enginePath` will be allowed to create a TUN interface, and otherwise the
// message to show.
struct TunPermission {
  bool allowed = false;
  std::string message;
};

// Allowed for an effective user ID of 0 (getcap is not run); otherwise allowed only when
// `getcap <enginePath>` runs, succeeds and prints "cap_net_admin". A missing getcap or any of
// its failures gives "TUN 模式需要 root 或 CAP_NET_ADMIN。请运行：sudo setcap cap_net_admin+ep
// <quoted path>". Never fails.
TunPermission HasTunPermission(const std::string& enginePath);

// The grant command as an argument list, not yet started: setcap cap_net_admin+ep <path> for
// root, the same behind sudo for anyone else. The path is always one argument of its own.
std::vector<std::string> SetcapCommand(const std::string& enginePath);

// The grant command for display, always with sudo: "sudo setcap cap_net_admin+ep <quoted path>".
std::string SetcapDisplayCommand(const std::string& enginePath);

}  // namespace corvane::singbox
