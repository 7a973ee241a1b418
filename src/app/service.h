// The application service: the one object both front ends (command line and web console) call.
// It is built once per process from the environment and only read afterwards; every operation
// reads and writes its files afresh, so separate processes see each other's state.
//
// Operations are free functions taking the Service, grouped by the file that implements them:
// service.cpp (construction), account.cpp (account), vpn.cpp (engine and status).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "singbox/controller.h"
#include "singbox/process_manager.h"
#include "singbox/state.h"
#include "singbox/timestamp.h"
#include "singbox/tun.h"
#include "store/session_store.h"
#include "store/settings_store.h"

namespace corvane::app {

// How long a front end gives an operation that talks to the account service (sign-in, the node
// list, a start with its node fetch), from the request to the answer.
inline constexpr auto kAccountCallDeadline = std::chrono::seconds(20);

// The payload of the error an operation fails with when no usable session is stored.
struct NotSignedIn {};

// True when `error` asks the user to sign in: our own NotSignedIn, or a message of the account
// service that says so ("请先登录").
bool IsNotSignedIn(const Failure& error);

struct Service {
  store::SettingsStore Settings;
  store::SessionStore Session;
  std::string StateDir;
  std::string SingboxDir;
  std::string APIBaseURL;
  std::shared_ptr<const singbox::Client> RouteService;
};

// ---- Construction (service.cpp) -------------------------------------------------------------

// Builds the service from the environment; fails with "$HOME is not defined" when no
// configuration or state directory can be computed.
Result<std::shared_ptr<const Service>> NewFromEnvironment();

// ---- Account operations (account.cpp) -------------------------------------------------------

// Signs in and saves the new session; a failed login never touches a stored session.
Result<store::UserSession> Login(const Service& service, const Context& ctx, std::string_view email,
                                 std::string_view password);
// Clears the stored session; succeeds when nobody is signed in.
Result<void> Logout(const Service& service);
// The service's node list, in the order the service gave; nothing when the service left it out.
Result<api::NodeList> ListNodes(const Service& service, const Context& ctx);
// Saves `id` (> 0) as the default node, keeping the saved route mode as it was.
Result<void> SelectNode(const Service& service, std::int64_t id);
// Reads a positive decimal integer, failing with "<name> 必须是正整数".
Result<std::int64_t> ParsePositiveInt(std::string_view value, std::string_view name);

// ---- VPN operations (vpn.cpp) ---------------------------------------------------------------

struct StartResult {
  std::int64_t NodeID = 0;
  std::string NodeName;
  std::string RouteMode;
};

struct SessionStatus {
  std::string Email;
  std::string VipEndTime;
  bool IsVIP = false;
  double MB = 0;
};

struct VPNStatus {
  bool Running = false;
  std::int64_t PID = 0;
  std::int64_t NodeID = 0;
  std::string NodeName;
  std::string RouteMode;
  std::string StartedAt;  // RFC 3339 text as recorded in the engine state; empty when not running
  std::string CurrentRouteMode;
  std::string CurrentRouteModeError;
  std::string LogPath;
  // Only while a `corvane run` supervises the engine.
  std::optional<singbox::Supervision> Supervisor;
};

struct Status {
  std::optional<SessionStatus> Session;
  std::optional<std::int64_t> SelectedNodeID;
  std::string SavedRouteMode;
  VPNStatus VPN;
};

struct LogLines {
  std::string Path;
  std::vector<std::string> Lines;
};

// The signed-in session Login returns.
using store::UserSession;

// What the status and the login reply show of a session: everything but the token.
SessionStatus SessionStatusOf(const store::UserSession& session);

// JSON forms with the keys, order and omission rules of the web API.
// The node list reply: {"items": [...]}, or {"items": null} when the service left the list out.
json::Value ToJSON(const api::NodeList& nodes);
// The same reply written straight from the records, as compact JSON text.
using api::NodeListJSON;
json::Value ToJSON(const StartResult& r);
json::Value ToJSON(const SessionStatus& s);
json::Value ToJSON(const VPNStatus& s);
json::Value ToJSON(const Status& s);
json::Value ToJSON(const LogLines& l);
// The same reply as compact JSON, written straight from the lines without a tree.
std::string LogLinesJSON(const LogLines& l);

// Starts the engine end to end; `node_id` is used when present and greater than 0.
Result<StartResult> Start(const Service& service, const Context& ctx,
                          std::optional<std::int64_t> node_id);
// Stops the recorded engine; true when one was running.
Result<bool> Stop(const Service& service);
// Saves the route mode and applies it to a running engine.
Result<void> SetRouteMode(const Service& service, const Context& ctx, std::string_view mode);
// Account, settings and engine status. (The operation's name is GetStatus because the record
// is called Status.)
Result<Status> GetStatus(const Service& service, const Context& ctx);
// True when an engine start is on record (running or not): one stat, for callers that must
// know cheaply whether GetStatus may wait on the engine's controller.
bool EngineRecorded(const Service& service);
// The last `lines` lines of the engine log (0 or less: 200; capped at 2000).
Result<LogLines> TailLog(const Service& service, std::int64_t lines);
// `NormalizeMode` of the text, or "global" when that is empty.
std::string RouteOrDefault(std::string_view mode);
// The engine executable to run.
Result<std::string> BinaryPath(const Service& service);
// The prepared command (program and arguments) that grants the engine CAP_NET_ADMIN.
std::vector<std::string> SetcapCommand(std::string_view enginePath);
// The engine process manager for the service's directories.
singbox::ProcessManager ProcessManager(const Service& service);

// The engine's vocabulary the front ends show, so that they need nothing below this layer: the
// route mode as the controller takes it, the setcap command as a user would type it, and the
// times the engine state records.
using singbox::FormatDateTime;
using singbox::NormalizeMode;
using singbox::ParseRFC3339;
using singbox::SetcapDisplayCommand;
using singbox::Timestamp;

}  // namespace corvane::app
