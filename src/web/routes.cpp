/*
 * Routes the console's JSON API. One fixed table maps each exact path to a Server member handler,
 * its expected method and its lane, and both ServeHTTP and the lane classifier look requests up in
 * it. Any path not in the table falls through to the page files. Each handler checks its method
 * first, decodes a body when it takes one, and derives a deadline context from the request's for
 * calls that may wait. It then hands the service's Result to writeResult. Handler wraps everything
 * in the foreign-request refusal and then the security headers.
 */
#include "web/routes.h"

#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/live.h"
#include "base/text.h"
#include "web/body.h"
#include "web/guards.h"
#include "web/reply.h"
#include "web/static_files.h"

namespace corvane::web {
namespace {

using std::chrono::seconds;

// Time limits on the service calls; the rest run to their end even when the client goes away.
constexpr auto kStatusDeadline = seconds(3);
constexpr auto kRouteModeDeadline = seconds(5);
// The controller client gives each call 3 s; this only bounds a call that would wait longer.
constexpr auto kControllerDeadline = seconds(5);

// One row of the routing table. `handle` points to a const member of Server, which ServeHTTP calls
// on its own instance, and RouteLanes compares `method` exactly with the request's method.
struct Route {
  std::string_view path;
  void (Server::*handle)(const Request&, Response&) const;
  std::string_view method;
  Lane lane;
};

// FindRoute returns the first row whose path matches, so a duplicate path would never be reached.
// The lanes here are defaults, and RouteLanes may move status to the slow lane.
constexpr Route kRoutes[] = {
    {"/api/status", &Server::status, "GET", Lane::kQuick},
    {"/api/login", &Server::login, "POST", Lane::kSlow},
    {"/api/logout", &Server::logout, "POST", Lane::kQuick},
    {"/api/nodes", &Server::nodes, "GET", Lane::kSlow},
    {"/api/select-node", &Server::selectNode, "POST", Lane::kSlow},
    {"/api/route-mode", &Server::routeMode, "POST", Lane::kSlow},
    {"/api/start", &Server::start, "POST", Lane::kSlow},
    {"/api/stop", &Server::stop, "POST", Lane::kSlow},
    {"/api/logs", &Server::logs, "GET", Lane::kQuick},
    {"/api/traffic", &Server::traffic, "GET", Lane::kQuick},
    {"/api/connections", &Server::connections, "GET", Lane::kSlow},
    {"/api/connections/close", &Server::closeConnections, "POST", Lane::kSlow},
    {"/api/delay", &Server::delay, "GET", Lane::kSlow},
    {"/api/logs/follow", &Server::followLog, "GET", Lane::kQuick},
};

// Matches the path exactly, with no prefix or trailing-slash tolerance. For example,
// "/api/status/" finds no row, so the page files answer it with 404. A target from which
// RequestPath yields no path also gets nullptr.
const Route* FindRoute(const Request& request) {
  const auto path = RequestPath(request.target);
  if (!path) return nullptr;
  for (const Route& route : kRoutes) {
    if (*path == route.path) return &route;
  }
  return nullptr;
}

json::Value okReply() { return json::Object{{"ok", true}}; }

}  // namespace

// A plain parse is tried first, and only when it fails are the sign and digits inspected. For
// example, "25" gives 25, "99999999999999999999" gives the int64 maximum, a leading "-" on it
// gives the minimum, and "12a" gives 0.
std::int64_t parseLogLimit(std::string_view text) {
  if (const auto value = text::ParseInteger<std::int64_t>(text)) return *value;
  // Digits out of range saturate; anything else is no limit at all.
  const bool negative = text.starts_with('-');
  // The sign is noted before it is stripped, and only one sign character is removed, so "+-5"
  // keeps a non-digit and yields 0.
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (!text::IsDigits(text)) return 0;
  return negative ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

// Status is quick by default, but RouteLanes moves it to the slow lane while an engine is
// recorded, because GetStatus may then wait on the controller up to kStatusDeadline.
void Server::status(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  const Context call = request.context.WithTimeout(kStatusDeadline);
  writeResult(response, app::GetStatus(*service_, call),
              [](const app::Status& status) { return app::ToJSON(status); });
}

void Server::login(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  LoginBody body;
  if (!decodeBody(request, response, body)) return;
  const Context call = request.context.WithTimeout(app::kAccountCallDeadline);
  // The reply names who is signed in; the token stays on disk.
  writeResult(
      response, app::Login(*service_, call, body.Email, body.Password),
      [](const app::UserSession& session) {
        return json::Value(json::Object{{"session", app::ToJSON(app::SessionStatusOf(session))}});
      });
}

void Server::logout(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  writeResult(response, app::Logout(*service_), okReply());
}

void Server::nodes(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  const Context call = request.context.WithTimeout(app::kAccountCallDeadline);
  writeResult(response, app::ListNodes(*service_, call), app::NodeListJSON);
}

void Server::selectNode(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  SelectNodeBody body;
  if (!decodeBody(request, response, body)) return;
  writeResult(response, app::SelectNode(*service_, body.ID), okReply());
}

void Server::routeMode(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  RouteModeBody body;
  if (!decodeBody(request, response, body)) return;
  // The reply object is built before the call but is sent only when SetRouteMode succeeds; on
  // failure the error is answered instead.
  const Context call = request.context.WithTimeout(kRouteModeDeadline);
  // The service is given the mode as received; the reply names it as the engine knows it.
  writeResult(response, app::SetRouteMode(*service_, call, body.Mode),
              json::Object{{"mode", app::NormalizeMode(body.Mode)}});
}

void Server::start(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  StartBody body;
  if (!decodeBody(request, response, body)) return;
  const Context call = request.context.WithTimeout(app::kAccountCallDeadline);
  writeResult(response, app::Start(*service_, call, body.NodeID),
              [](const app::StartResult& started) { return app::ToJSON(started); });
}

void Server::stop(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  // A successful Stop answers 200 whether its flag is true or false.
  writeResult(response, app::Stop(*service_), [](bool stopped) {
    return json::Value(json::Object{{"stopped", stopped}});
  });
}

void Server::logs(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  const std::int64_t limit = parseLogLimit(QueryValue(request.target, "limit"));
  const auto reply = log_replies_->Reply(*service_, limit);
  if (!reply) return writeError(response, reply.error());
  std::string body;
  body.reserve((*reply)->size() + 1);  // room for the line feed writeJSON appends
  body = **reply;
  writeJSON(response, 200, std::move(body));
}

void Server::traffic(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  // The event streams write the response themselves through the shared LiveStreams, so these
  // routes use neither a deadline nor writeResult.
  live_->Traffic(response);
}

void Server::connections(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  const Context call = request.context.WithTimeout(kControllerDeadline);
  writeResult(response, app::ListConnections(*service_, call),
              [](const singbox::Connections& list) { return app::ToJSON(list); });
}

void Server::closeConnections(const Request& request, Response& response) const {
  if (!method(request, response, "POST")) return;
  CloseConnectionsBody body;
  if (!decodeBody(request, response, body)) return;
  // Exactly one of `all` and an ID must be given. If both are set (All true, ID "x") or neither is
  // (All false, ID empty), the two sides are equal, and the handler answers 400 before any
  // controller call.
  if (body.All == !body.ID.empty()) {
    return writeJSON(response, 400,
                     json::Object{{"error", "请给出要关闭的连接 ID，或以 all 关闭全部连接"}});
  }
  const Context call = request.context.WithTimeout(kControllerDeadline);
  writeResult(response,
              body.All ? app::CloseAllConnections(*service_, call)
                       : app::CloseConnection(*service_, call, body.ID),
              okReply());
}

void Server::delay(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  const Context call = request.context.WithTimeout(kControllerDeadline);
  writeResult(response, app::TestNodeDelay(*service_, call),
              [](const app::NodeDelay& delay) { return app::ToJSON(delay); });
}

void Server::followLog(const Request& request, Response& response) const {
  if (!method(request, response, "GET")) return;
  live_->FollowLog(response);
}

void Server::ServeHTTP(const Request& request, Response& response) const {
  // The handler is called whatever the request's method, and it answers 405 itself when the method
  // is wrong.
  if (const Route* route = FindRoute(request)) return (this->*route->handle)(request, response);
  static_.Serve(request, response);
}

// The returned function holds its own reference to the service and reads the same table as
// ServeHTTP, so it can pick a lane before any handler runs.
LaneFunc RouteLanes(std::shared_ptr<const app::Service> service) {
  return [service = std::move(service)](const Request& request) {
    const Route* route = FindRoute(request);
    // A request with the wrong method will only get 405, so it never needs the slow lane.
    if (route == nullptr || request.method != route->method) return Lane::kQuick;
    // While an engine is on record, status asks its controller, which may take up to its limit:
    // that wait must not hold up the quick requests.
    if (route->handle == &Server::status && app::EngineRecorded(*service)) return Lane::kSlow;
    return route->lane;
  };
}

Result<std::shared_ptr<const Server>> NewServer(std::shared_ptr<const app::Service> service) {
  CORVANE_ASSIGN_OR_RETURN(auto files, StaticHandler::Open(EmbeddedFiles()));
  return std::make_shared<const Server>(std::move(service), files);
}

Result<HandlerFunc> Handler(std::shared_ptr<const app::Service> service) {
  auto server = NewServer(std::move(service));
  if (!server) return Fail(server.error());
  HandlerFunc routes = [server = *server](const Request& request, Response& response) {
    server->ServeHTTP(request, response);
  };
  // The refusal wrapper sits inside the header wrapper, so 403 refusals carry the security headers
  // too.
  return securityHeaders(refuseForeignRequests(std::move(routes)));
}

}  // namespace corvane::web
