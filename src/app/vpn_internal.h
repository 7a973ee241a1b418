// Steps of the VPN operations that tests exercise on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "app/service.h"
#include "base/error.h"

namespace corvane::app {

// The engine log: sing-box.log in the state directory.
std::string engineLogPath(const Service& service);

// True when `path` lies inside `dir` (both made absolute; "." counts as inside).
bool isPathInDir(std::string_view path, std::string_view dir);

// The last `count` lines of the file: line feeds at the end are dropped first, empty lines in
// the middle are kept, a carriage return stays with its line.
Result<std::vector<std::string>> tailLines(const std::string& path, std::int64_t count);

// The number of lines a tail of the engine log gives when `asked` for: 200 when `asked` is not
// positive, at most 2,000.
std::int64_t logLineCount(std::int64_t asked);

// The last `lines` lines of the engine log joined and trimmed; empty when there are none.
std::string singboxLogTailForError(const Service& service, int lines);

// "VPN 已启动但路由模式设置失败，已停止：<cause>", followed by the log when there is one.
Failure routeModeStartError(const Failure& cause, std::string_view logText);

// A node's connection information and the runtime configuration built from it.
struct NodeConfig {
  api::VipConnectionInfoData info;
  std::string runtime_config;
};

// Asks the account service for the node's connection information (`node_id` -1: the service's
// choice) and writes the engine's runtime configuration from it.
Result<NodeConfig> fetchNodeConfig(const Service& service, const api::Client& client,
                                   const Context& ctx, std::int64_t node_id);

}  // namespace corvane::app
