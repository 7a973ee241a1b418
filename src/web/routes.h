// The console's HTTP handler: a JSON API under /api/ over the application service, and the page
// files under /. It keeps no state between requests but a cache of log replies that is checked
// against the log on every request; everything lives on disk behind the service, which
// concurrent requests call concurrently.
#pragma once

#include <memory>

#include "app/log_reply_cache.h"
#include "app/service.h"
#include "base/error.h"
#include "web/live_streams.h"
#include "web/message.h"
#include "web/static_handler.h"

namespace corvane::web {

// The routes' handlers over one service. Read-only after construction.
class Server {
 public:
  Server(std::shared_ptr<const app::Service> service, StaticHandler static_files)
      : service_(std::move(service)),
        static_(static_files),
        live_(std::make_shared<LiveStreams>(service_)),
        log_replies_(std::make_shared<app::LogReplyCache>()) {}

  // One handler per route of the API; each checks its method first.
  void status(const Request& request, Response& response) const;
  void login(const Request& request, Response& response) const;
  void logout(const Request& request, Response& response) const;
  void nodes(const Request& request, Response& response) const;
  void selectNode(const Request& request, Response& response) const;
  void routeMode(const Request& request, Response& response) const;
  void start(const Request& request, Response& response) const;
  void stop(const Request& request, Response& response) const;
  void logs(const Request& request, Response& response) const;
  void traffic(const Request& request, Response& response) const;
  void connections(const Request& request, Response& response) const;
  void closeConnections(const Request& request, Response& response) const;
  void delay(const Request& request, Response& response) const;
  void followLog(const Request& request, Response& response) const;

  // Routes the request by its exact path; every other path goes to the page files.
  void ServeHTTP(const Request& request, Response& response) const;

 private:
  std::shared_ptr<const app::Service> service_;
  StaticHandler static_;
  // The event streams' shared state (the open count, the traffic relay).
  std::shared_ptr<LiveStreams> live_;
  // The last log replies, while the log stands still.
  std::shared_ptr<app::LogReplyCache> log_replies_;
};

// A server over `service` and the compiled-in page files; fails only when the page files
// cannot be opened.
Result<std::shared_ptr<const Server>> NewServer(std::shared_ptr<const app::Service> service);

// The complete handler of the console: the routes, the page files, the refusal of requests from
// other sites, and the security headers on every response.
Result<HandlerFunc> Handler(std::shared_ptr<const app::Service> service);

// The lane of a request to Handler's routes: slow for the routes that may wait on the account
// service or the engine (login, nodes, select-node, route-mode, start, stop, connections and
// closing them, delay) when asked with their own method, quick for everything else (status,
// logs, logout, the event streams, the page files, and every refusal).
Lane RouteLane(const Request& request);

// The limit of the `limit` query parameter of /api/logs: a signed decimal integer, 0 when it
// is missing, empty or not a number, and the nearest bound when it is beyond 64 bits.
std::int64_t parseLogLimit(std::string_view text);

}  // namespace corvane::web
