// The console's event streams (text/event-stream): the engine's traffic each second and the
// engine log as it grows. Each stream is fed from timers on its connection's strand and holds no
// thread while it waits. The traffic comes from one relay thread that follows the controller's
// traffic stream while at least one client listens, and hands each listener every sample.
//
// Events are "data: <JSON object>" with a blank line after; a failure is "event: error" with
// {"error": <message>}, and then the stream ends. The traffic stream also ends, without an
// error, when the VPN stops. A stream also ends when its client goes or the
// console shuts down. At most kMaxLiveStreams streams are open at once; beyond that the request
// is answered 503 {"error": ...}.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/service.h"
#include "base/json.h"
#include "web/message.h"

namespace corvane::web {

inline constexpr std::size_t kMaxLiveStreams = 32;

// One event of an event stream: "event: <name>" when a name is given, then the data as one
// line of compact JSON (which holds no line break), then a blank line.
std::string EventText(std::string_view name, const json::Value& data);

class LiveStreams {
 public:
  explicit LiveStreams(std::shared_ptr<const app::Service> service);
  // Ends the relay's thread; streams still open end with their connections.
  ~LiveStreams();
  LiveStreams(const LiveStreams&) = delete;
  LiveStreams& operator=(const LiveStreams&) = delete;

  // GET /api/traffic: each second {"up", "down", "up_total", "down_total", "connections"}.
  // Answers the JSON error at once when the VPN does not run.
  void Traffic(Response& response);
  // GET /api/logs/follow: {"lines": [...]} with the lines appended to the engine log since the
  // request, a few times a second while there are new ones.
  void FollowLog(Response& response);

 private:
  class Relay;
  struct Slots;
  std::shared_ptr<const app::Service> service_;
  std::shared_ptr<Slots> slots_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace corvane::web
