// The runtime configuration builder: the engine directory's template config.json with the
// node's outbound in place of the outbound tagged "proxy", the mixed inbound pinned to port
// 32081 and a TUN inbound at the head of the inbounds, written as singbox.runtime.json.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::singbox {

// The file the builder writes into the state directory.
inline constexpr std::string_view kRuntimeConfigName = "singbox.runtime.json";

// The builder for one engine directory (which holds config.json) and one state directory.
struct RuntimeConfigService {
  std::string SingboxDir;
  std::string StateDir;

  // Builds the runtime configuration for `nodeConfig` (the raw JSON of the node's outbound, as
  // the account service returned it), writes it to StateDir/singbox.runtime.json (created with
  // mode 0600; an existing file keeps its mode) and returns that path. The first failing check
  // decides the error, in this order: template unreadable, template not a JSON object, no
  // outbounds array, no outbound tagged proxy, empty or null node configuration, node
  // configuration not JSON, no inbounds array, then the file system's own errors. Nothing is
  // written before every check has passed. When the template configures the controller
  // (experimental.clash_api is an object) without a secret of its own (a non-empty string), the
  // controller gets a fresh random secret of 32 hexadecimal digits, so that only this system can
  // drive it.
  Result<std::string> BuildRuntimeConfig(std::string_view nodeConfig) const;
};

// The controller secret that the runtime configuration at `runtimeConfigPath` sets, to be sent
// as "Authorization: Bearer <secret>"; empty when there is none or the file cannot be read.
std::string ControllerSecret(const std::string& runtimeConfigPath);

// The tag of the node's outbound in the runtime configuration at `runtimeConfigPath`: the
// builder puts the node's outbound, with the tag the account service gave it, where the
// template in `singboxDir` has its first outbound tagged "proxy". Fails, saying the current
// node's outbound cannot be told, when either file cannot be read or the two do not line up.
Result<std::string> NodeOutboundTag(const std::string& singboxDir,
                                    const std::string& runtimeConfigPath);

}  // namespace corvane::singbox
