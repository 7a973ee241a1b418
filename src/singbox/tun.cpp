/*
 * Decides TUN permission from the effective user ID or from getcap's output, and builds the setcap
 * grant command in a runnable form and a displayable form.
 */
#include "singbox/tun.h"

#include <unistd.h>

#include "base/process.h"
#include "base/text.h"

namespace corvane::singbox {

TunPermission HasTunPermission(const std::string& enginePath) {
  if (::geteuid() == 0) return {true, ""};
  Result<process::RunOutput> out = process::RunAndCollect({"getcap", enginePath});
  // This is a plain substring match on getcap's output. A failure to run, or a nonzero exit, falls
  // through to the refusal message.
  if (out && out->exit_code == 0 && out->output.find("cap_net_admin") != std::string::npos) {
    return {true, ""};
  }
  return {false, "TUN 模式需要 root 或 CAP_NET_ADMIN。请运行：" + SetcapDisplayCommand(enginePath)};
}

std::vector<std::string> SetcapCommand(const std::string& enginePath) {
  if (::geteuid() == 0) return {"setcap", "cap_net_admin+ep", enginePath};
  return {"sudo", "setcap", "cap_net_admin+ep", enginePath};
}

std::string SetcapDisplayCommand(const std::string& enginePath) {
  return "sudo setcap cap_net_admin+ep " + text::Quote(enginePath);
}

}  // namespace corvane::singbox
