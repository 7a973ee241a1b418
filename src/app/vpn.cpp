#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/account_internal.h"
#include "app/service.h"
#include "app/supervisor.h"
#include "app/vpn_internal.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "singbox/controller.h"
#include "singbox/process_manager.h"
#include "singbox/runtime_config.h"
#include "singbox/tun.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultLogLines = 200;
constexpr std::int64_t kMaxLogLines = 2000;
constexpr int kStartErrorLogLines = 20;
// The most of the engine log a tail reads: the largest tail asked for at 1 KiB a line.
constexpr std::size_t kMaxLogTailBytes = kMaxLogLines * 1024;
// How long a stop waits for a start in progress to record its engine.
constexpr auto kStopLockWait = 30s;

singbox::ProcessManager Manager(const Service& service) {
  return singbox::ProcessManager{service.SingboxDir, service.StateDir};
}

}  // namespace

// ---- Helpers of the log tail ----------------------------------------------------------------

std::string engineLogPath(const Service& service) { return Manager(service).logPath(); }

bool isPathInDir(std::string_view path, std::string_view dir) {
  auto abs_path = filepath::Abs(path);
  auto abs_dir = filepath::Abs(dir);
  if (!abs_path || !abs_dir) return false;
  auto rel = filepath::Rel(*abs_dir, *abs_path);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

namespace {

// The lines of a tail read from the end of a file; `whole` when the tail is the whole file. A tail
// that is not the whole file may begin inside a line, and that fragment is not a line.
std::vector<std::string> splitTail(std::string_view text, bool whole) {
  if (!whole) {
    const std::size_t nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

Result<std::vector<std::string>> tailLines(const std::string& path, std::int64_t count) {
  // Read from the end: the log grows without bound, the tail asked for does not. The window
  // starts near what `count` lines of a usual log take and grows only while it holds fewer
  // lines than asked for, so a short tail of a large log reads a few kilobytes, not the cap.
  constexpr std::size_t kFirstWindow = 16 * 1024;
  std::size_t window = count < 0 ? kMaxLogTailBytes
                                 : std::clamp<std::size_t>(static_cast<std::size_t>(count) * 160,
                                                           kFirstWindow, kMaxLogTailBytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto content, files::ReadTail(path, window));
    const bool whole = content.size() < window;
    std::vector<std::string> lines = splitTail(content, whole);
    const bool enough = count >= 0 && lines.size() >= static_cast<std::size_t>(count);
    if (enough || whole || window == kMaxLogTailBytes) {
      if (count >= 0 && lines.size() > static_cast<std::size_t>(count)) {
        lines.erase(lines.begin(), lines.end() - count);
      }
      return lines;
    }
    window = std::min(kMaxLogTailBytes, window * 4);
  }
}

std::int64_t logLineCount(std::int64_t asked) {
  if (asked <= 0) return kDefaultLogLines;
  return std::min(asked, kMaxLogLines);
}

std::string singboxLogTailForError(const Service& service, int lines) {
  const std::string log = engineLogPath(service);
  if (!isPathInDir(log, service.StateDir)) return "";
  auto tail = tailLines(log, lines);
  if (!tail || tail->empty()) return "";
  std::string joined;
  for (std::size_t i = 0; i < tail->size(); ++i) {
    if (i > 0) joined += '\n';
    joined += (*tail)[i];
  }
  return std::string(text::TrimSpace(joined));
}

Failure routeModeStartError(const Failure& cause, std::string_view logText) {
  const std::string_view log = text::TrimSpace(logText);
  std::string message = "VPN 已启动但路由模式设置失败，已停止：" + cause.message();
  if (!log.empty()) {
    message += "\nsing-box 日志：\n";
    message += log;
  }
  return Failure(std::move(message), cause);
}

Result<NodeConfig> fetchNodeConfig(const Service& service, const api::Client& client,
                                   const Context& ctx, std::int64_t node_id) {
  NodeConfig node;
  if (auto st = client.Post(ctx, api::kVipConnectionInfoPath,
                            api::VipConnectionInfoRequest{.ID = node_id}, node.info);
      !st) {
    return Fail(handleAPIError(service, st.error()));
  }

  const std::string_view config = text::TrimSpace(node.info.Config);
  if (config.empty() || config == "null") return Fail("服务端未返回有效的节点配置。");

  auto runtime_config =
      singbox::RuntimeConfigService{service.SingboxDir, service.StateDir}.BuildRuntimeConfig(
          node.info.Config);
  if (!runtime_config) return Fail(runtime_config.error());
  node.runtime_config = std::move(*runtime_config);
  return node;
}

// ---- Operations -----------------------------------------------------------------------------

std::string RouteOrDefault(std::string_view mode) {
  std::string normalized = singbox::NormalizeMode(mode);
  return normalized.empty() ? std::string("global") : normalized;
}

Result<std::string> BinaryPath(const Service& service) { return Manager(service).BinaryPath(); }

std::vector<std::string> SetcapCommand(std::string_view enginePath) {
  return singbox::SetcapCommand(std::string(enginePath));
}

singbox::ProcessManager ProcessManager(const Service& service) { return Manager(service); }

Result<StartResult> Start(const Service& service, const Context& ctx,
                          std::optional<std::int64_t> node_id) {
  const singbox::ProcessManager manager = Manager(service);

  // Without the lock two starts at once could both find no engine and both start one. The lock
  // is held until Start returns (or this process ends), so a second start waits and then finds
  // the first one's engine.
  // Checked before the lock too: a running engine is the answer even for a user who cannot
  // take the lock (a state directory they may read but not write), and checked again under it.
  auto refuseWhenRunning = [&]() -> Result<void> {
    auto running = manager.RunningState();
    if (!running) return Fail(running.error());
    // A supervisor between two engines is as running as its engine.
    if (running->running || (running->state && isSupervisorRunning(*running->state))) {
      return Fail(fmt::format("VPN 已在运行，PID：{}，节点：{}", running->state->PID,
                              running->state->NodeName));
    }
    return {};
  };
  CORVANE_TRY(refuseWhenRunning());
  CORVANE_TRY(files::MkdirPrivate(service.StateDir, 0755));
  CORVANE_ASSIGN_OR_RETURN(auto start_lock, manager.LockStarts(ctx));
  CORVANE_TRY(refuseWhenRunning());

  CORVANE_ASSIGN_OR_RETURN(auto binary, manager.BinaryPath());

  const singbox::TunPermission tun = singbox::HasTunPermission(binary);
  if (!tun.allowed) return Fail(tun.message);

  CORVANE_TRY(manager.CleanupReservedPorts(binary));

  CORVANE_ASSIGN_OR_RETURN(auto client, authenticatedClient(service));

  CORVANE_ASSIGN_OR_RETURN(auto settings, service.Settings.Load());
  const std::string route_mode = RouteOrDefault(settings.RouteMode);

  std::int64_t chosen = -1;
  if (node_id && *node_id > 0) {
    chosen = *node_id;
  } else if (settings.SelectedNodeID) {
    chosen = *settings.SelectedNodeID;
  }

  CORVANE_ASSIGN_OR_RETURN(auto node, fetchNodeConfig(service, client, ctx, chosen));
  const api::VipConnectionInfoData& info = node.info;

  singbox::State state;
  state.NodeID = info.ID;
  state.NodeName = info.Name;
  state.RouteMode = route_mode;
  CORVANE_TRY(manager.Start(node.runtime_config, state));

  const std::string secret = singbox::ControllerSecret(node.runtime_config);
  const Context mode_ctx = ctx.WithTimeout(6s);
  if (auto st = singbox::WaitAndSetMode(*service.RouteService, mode_ctx, route_mode, 5s, secret);
      !st) {
    const std::string log = singboxLogTailForError(service, kStartErrorLogLines);
    // An engine that ended by itself while its mode was being set never ran: that is the
    // report, as when it ends within the settle time, and not a mode that failed to apply.
    if (auto stopped = manager.Stop(); stopped && !*stopped) return Fail(manager.ExitedError());
    return Fail(routeModeStartError(st.error(), log));
  }

  store::Settings saved;
  saved.SelectedNodeID = info.ID;
  saved.RouteMode = route_mode;
  CORVANE_TRY(service.Settings.Save(saved));

  return StartResult{.NodeID = info.ID, .NodeName = info.Name, .RouteMode = route_mode};
}

Result<bool> Stop(const Service& service) {
  // The supervisor goes first, or it would start the engine again; it stops its engine itself.
  bool supervised = false;
  if (auto state = Manager(service).LoadState(); state && *state) {
    supervised = StopSupervisor(**state);
  }
  // A start in progress holds the lock until its engine is recorded (at most its own deadline);
  // waiting for it means this stop finds that engine instead of removing its fresh record as
  // stale. A lock that cannot be had in time only loses that protection.
  auto lock = Manager(service).LockStarts(Context::Background().WithTimeout(kStopLockWait));
  (void)lock;
  auto stopped = Manager(service).Stop();
  if (!stopped) return stopped;
  return *stopped || supervised;
}

Result<void> SetRouteMode(const Service& service, const Context& ctx, std::string_view mode) {
  const std::string normalized = singbox::NormalizeMode(mode);
  if (normalized.empty()) return Fail("路由模式只支持 rule 或 global");

  CORVANE_ASSIGN_OR_RETURN(auto settings, service.Settings.Load());
  settings.RouteMode = normalized;
  CORVANE_TRY(service.Settings.Save(settings));

  CORVANE_ASSIGN_OR_RETURN(auto running, Manager(service).RunningState());
  if (running.running) {
    const std::string secret = singbox::ControllerSecret(running.state->RuntimeConfigPath);
    if (auto st = singbox::SetMode(*service.RouteService, ctx, normalized, secret); !st) {
      return Fail(Failure::Wrap("已保存路由模式，但同步到运行中的 VPN 失败：", st.error()));
    }
  }
  return {};
}

bool EngineRecorded(const Service& service) {
  return files::FileExists(Manager(service).statePath());
}

Result<Status> GetStatus(const Service& service, const Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(auto session, service.Session.Load());
  CORVANE_ASSIGN_OR_RETURN(auto settings, service.Settings.Load());

  Status status;
  status.SavedRouteMode = RouteOrDefault(settings.RouteMode);
  status.SelectedNodeID = settings.SelectedNodeID;
  if (session) {
    status.Session = SessionStatusOf(*session);
  }

  const singbox::ProcessManager manager = Manager(service);
  CORVANE_ASSIGN_OR_RETURN(auto running, manager.RunningState());
  const bool supervised = running.state && isSupervisorRunning(*running.state);
  if (supervised) status.VPN.Supervisor = running.state->Supervisor;
  if (running.running) {
    const singbox::State& st = *running.state;
    status.VPN.Running = true;
    status.VPN.PID = st.PID;
    status.VPN.NodeID = st.NodeID;
    status.VPN.NodeName = st.NodeName;
    status.VPN.RouteMode = st.RouteMode;
    status.VPN.StartedAt = singbox::FormatRFC3339Nano(st.StartedAt);
    status.VPN.LogPath = st.LogPath;
    auto mode = singbox::GetMode(*service.RouteService, ctx,
                                 singbox::ControllerSecret(st.RuntimeConfigPath));
    if (mode) {
      status.VPN.CurrentRouteMode = *mode;
    } else {
      status.VPN.CurrentRouteModeError = mode.error().message();
    }
  } else if (running.state && !supervised) {
    // Clear the stale record only while no start is recording a new engine, and only if it is
    // still the stale one by then.
    auto lock = manager.LockStarts(Context::Background().WithTimeout(Duration::zero()));
    if (lock) {
      auto again = manager.RunningState();
      if (again && again->state && !again->running) (void)manager.ClearState();
    }
  }
  return status;
}

Result<LogLines> TailLog(const Service& service, std::int64_t lines) {
  LogLines result;
  result.Path = engineLogPath(service);
  if (!isPathInDir(result.Path, service.StateDir)) return Fail("日志路径不正确");
  auto tail = tailLines(result.Path, logLineCount(lines));
  if (!tail) {
    if (IsNotExist(tail.error())) return result;
    return Fail(tail.error());
  }
  result.Lines = std::move(*tail);
  return result;
}

// ---- JSON forms -----------------------------------------------------------------------------

SessionStatus SessionStatusOf(const store::UserSession& s) {
  return SessionStatus{s.Email, s.VipEndTime, s.IsVIP, s.MB};
}

json::Value ToJSON(const api::NodeList& nodes) {
  if (!nodes) return json::Object{{"items", nullptr}};
  json::Array items;
  items.reserve(nodes->size());
  for (const auto& node : *nodes) items.push_back(api::ToJSON(node));
  return json::Object{{"items", std::move(items)}};
}

json::Value ToJSON(const StartResult& r) {
  return json::Object{
      {"node_id", r.NodeID}, {"node_name", r.NodeName}, {"route_mode", r.RouteMode}};
}

json::Value ToJSON(const SessionStatus& s) {
  return json::Object{
      {"email", s.Email}, {"vip_end_time", s.VipEndTime}, {"is_vip", s.IsVIP}, {"mb", s.MB}};
}

json::Value ToJSON(const VPNStatus& s) {
  json::Object o{{"running", s.Running}};
  if (s.PID != 0) o.emplace_back("pid", s.PID);
  if (s.NodeID != 0) o.emplace_back("node_id", s.NodeID);
  if (!s.NodeName.empty()) o.emplace_back("node_name", s.NodeName);
  if (!s.RouteMode.empty()) o.emplace_back("route_mode", s.RouteMode);
  if (s.Running) o.emplace_back("started_at", s.StartedAt);
  if (!s.CurrentRouteMode.empty()) o.emplace_back("current_route_mode", s.CurrentRouteMode);
  if (!s.CurrentRouteModeError.empty()) {
    o.emplace_back("current_route_mode_error", s.CurrentRouteModeError);
  }
  if (!s.LogPath.empty()) o.emplace_back("log_path", s.LogPath);
  if (s.Supervisor) {
    o.emplace_back(
        "supervisor",
        json::Object{{"pid", s.Supervisor->PID},
                     {"restarts", s.Supervisor->Restarts},
                     {"last_restart_at",
                      s.Supervisor->LastRestartAt.IsZero()
                          ? json::Value(nullptr)
                          : json::Value(singbox::FormatRFC3339Nano(s.Supervisor->LastRestartAt))}});
  }
  return o;
}

json::Value ToJSON(const Status& s) {
  json::Object o;
  if (s.Session) o.emplace_back("session", ToJSON(*s.Session));
  if (s.SelectedNodeID) o.emplace_back("selected_node_id", *s.SelectedNodeID);
  o.emplace_back("saved_route_mode", s.SavedRouteMode);
  o.emplace_back("vpn", ToJSON(s.VPN));
  return o;
}

json::Value ToJSON(const LogLines& l) {
  json::Array lines;
  for (const std::string& line : l.Lines) lines.emplace_back(line);
  return json::Object{{"path", l.Path}, {"lines", std::move(lines)}};
}

std::string LogLinesJSON(const LogLines& l) {
  std::size_t size = l.Path.size() + 24;
  for (const std::string& line : l.Lines) size += line.size() + 3;
  std::string out;
  out.reserve(size);
  out += R"({"path":)";
  json::AppendQuoted(out, l.Path);
  out += R"(,"lines":[)";
  for (std::size_t i = 0; i < l.Lines.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, l.Lines[i]);
  }
  out += "]}";
  return out;
}

}  // namespace corvane::app
