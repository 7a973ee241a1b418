// The live view of a running VPN, for both front ends: traffic each second, the open
// connections, the current node's latency, and the engine log as it grows.
//
// The operations that talk to the engine fail with "VPN 未运行" when no engine runs, and
// otherwise with the controller client's failures (route/live.h), each a complete message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "singbox/controller_live.h"

namespace corvane::app {

// One second of traffic: the rates of that second, the totals since the engine started and
// the number of open connections.
struct TrafficSample {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::int64_t UpTotal = 0;
  std::int64_t DownTotal = 0;
  std::int64_t Connections = 0;
};

// The current node's latency, measured through its outbound.
struct NodeDelay {
  // The outbound's tag, as the account service gave it.
  std::string Tag;
  std::int64_t DelayMs = 0;
};

// The address the latency test fetches through the node, and the engine's limit on it (below
// the controller client's own 3 s, so a slow node reads as a time-out and not as a silent
// controller).
inline constexpr std::string_view kDelayTestURL = "https://www.gstatic.com/generate_204";
inline constexpr std::chrono::milliseconds kDelayTestTimeout{2500};

// Calls `onSample` once a second with the engine's traffic until ctx ends (then success),
// `onSample` fails (its error, unchanged), or the engine's stream fails.
Result<void> FollowTraffic(const Service& service, const Context& ctx,
                           const std::function<Result<void>(const TrafficSample&)>& onSample);

// The engine's record of open connections, as the front ends show them.
using singbox::Connection;
using singbox::ConnectionMetadata;
using singbox::Connections;

// The engine's open connections and its totals.
Result<singbox::Connections> ListConnections(const Service& service, const Context& ctx);

// Closes the connection `id`.
Result<void> CloseConnection(const Service& service, const Context& ctx, std::string_view id);

// Closes every connection.
Result<void> CloseAllConnections(const Service& service, const Context& ctx);

// Tests the latency of the node the VPN runs on. Its outbound's tag is read from the runtime
// configuration: the outbound standing where the template's "proxy" outbound stood. Fails with
// "无法确定当前节点的出站" when the two files do not line up.
Result<NodeDelay> TestNodeDelay(const Service& service, const Context& ctx);

// Calls `onLine` with each line appended to the engine log from now on, until ctx ends (then
// success) or `onLine` fails (its error, unchanged). A log that does not exist yet is followed
// from its first line once it appears; a log cut short or replaced is followed from its new
// start. Memory stays bounded: a line longer than kMaxFollowedLine is handed over in pieces.
Result<void> FollowLog(const Service& service, const Context& ctx,
                       const std::function<Result<void>(std::string_view)>& onLine);

inline constexpr std::size_t kMaxFollowedLine = 64 << 10;

// The step FollowLog repeats, for a caller that keeps its own time (a stream fed from timers):
// each ReadNew hands `onLine` the complete lines appended since the last one. A log that exists
// when the follower is made is followed from its end.
class LogFollower {
 public:
  LogFollower(std::string path, std::function<Result<void>(std::string_view)> onLine);
  // Follows the engine log of `service`.
  LogFollower(const Service& service, std::function<Result<void>(std::string_view)> onLine);

  // Reads at most `max_bytes` of what was appended (the rest waits for the next call) and hands
  // over its complete lines. Fails when the log cannot be read, or with onLine's error.
  Result<void> ReadNew(const Context& ctx,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

 private:
  void restartAt(std::optional<std::pair<dev_t, ino_t>> file);
  Result<void> consume(std::string_view data);

  std::string path_;
  std::function<Result<void>(std::string_view)> onLine_;
  // Which file is followed (a log replaced by another is a new one) and how far it is read.
  std::optional<std::pair<dev_t, ino_t>> file_;
  off_t offset_ = 0;
  std::string partial_;
};

// Succeeds while the VPN's engine runs; "VPN 未运行" otherwise.
Result<void> RequireRunning(const Service& service);

// JSON forms for the web API.
json::Value ToJSON(const TrafficSample& s);
json::Value ToJSON(const singbox::Connections& c);
json::Value ToJSON(const NodeDelay& d);

}  // namespace corvane::app
