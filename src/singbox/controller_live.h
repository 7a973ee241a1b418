// The controller's live view of a running engine: the traffic stream, the open connections and
// closing them, a node's latency and the engine's version.
//
// Every call runs under ctx and under the client's 3-second limit (for the traffic stream: the
// limit on the wait for each line). The failures read the same for all of them:
//   "无法连接 sing-box 控制接口：<cause>"           no connection
//   "sing-box 控制接口 3 秒内没有响应"               the limit (3 s) ran out
//   "sing-box 控制接口拒绝了访问密钥（HTTP 401）"    the secret was refused
//   "Clash API 返回 HTTP <status>"                  any other status outside 2xx
// and ctx's own error, unchanged, when ctx ended first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "singbox/controller.h"

namespace corvane::singbox {

// Bytes sent (Up) and received (Down) in one second.
struct Traffic {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
};

// Where a connection comes from and goes to, as the engine describes it. Ports are texts, as
// the engine writes them.
struct ConnectionMetadata {
  std::string Network;
  std::string Type;
  std::string SourceIP;
  std::string DestinationIP;
  std::string SourcePort;
  std::string DestinationPort;
  std::string Host;
  std::string ProcessPath;
};

// One open connection.
struct Connection {
  std::string ID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  // When it opened, RFC 3339 text as the engine wrote it.
  std::string Start;
  // The outbounds it goes through, as the engine lists them.
  std::vector<std::string> Chains;
  std::string Rule;
  ConnectionMetadata Metadata;
};

// The open connections with the bytes moved since the engine started.
struct Connections {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<Connection> List;
};

// The largest reply of the connection list that is read; a longer one fails.
inline constexpr std::size_t kMaxConnectionsReply = 16 << 20;
// The longest line of the traffic stream that is read; a longer one fails.
inline constexpr std::size_t kMaxTrafficLine = 64 << 10;

// Reads GET /traffic and calls `onSample` with each line, once a second, until ctx ends (then
// success), `onSample` fails (then its error, unchanged) or the stream fails. Each line must
// arrive within the client's limit. A line that is not a JSON object with integer members up
// and down fails with "sing-box 控制接口返回的流量数据不是有效的 JSON：<cause>".
Result<void> FollowTraffic(const Client& client, const Context& ctx, std::string_view secret,
                           const std::function<Result<void>(const Traffic&)>& onSample);

// GET /connections. A reply that does not decode fails with "sing-box 控制接口返回的连接列表
// 不是有效的 JSON：<cause>"; one longer than kMaxConnectionsReply with "... 过长".
Result<Connections> GetConnections(const Client& client, const Context& ctx,
                                   std::string_view secret);

// DELETE /connections/<id>. The ID must be letters, digits and dashes ("连接 ID 不正确：<id>"
// otherwise, and nothing is sent), as the engine's IDs are.
Result<void> CloseConnection(const Client& client, const Context& ctx, std::string_view id,
                             std::string_view secret);

// DELETE /connections: closes every connection.
Result<void> CloseAllConnections(const Client& client, const Context& ctx, std::string_view secret);

// GET /proxies/<tag>/delay?url=<url>&timeout=<ms>: the time in milliseconds the outbound `tag`
// took to fetch `url`. The engine's failure of the test is "节点延迟测试超时" (408),
// "找不到节点出站 <tag>" (404) or "节点延迟测试失败：<the engine's message>" (503).
Result<std::int64_t> ProxyDelay(const Client& client, const Context& ctx, std::string_view tag,
                                std::string_view url, std::chrono::milliseconds timeout,
                                std::string_view secret);

// GET /version: the engine's version text.
Result<std::string> GetVersion(const Client& client, const Context& ctx, std::string_view secret);

}  // namespace corvane::singbox
