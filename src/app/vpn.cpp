#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "app/account_internal.h"
#include "app/service.h"
#include "app/vpn_internal.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "route/client.h"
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
// Serialises starts, across processes and threads, from the running check to the recorded state.
constexpr std::string_view kStartLockName = "vpn.lock";
// How long a stop waits for a start in progress to record its engine.
constexpr auto kStopLockWait = 30s;

singbox::ProcessManager Manager(const Service& service) {
  return singbox::ProcessManager{service.SingboxDir, service.StateDir};
}

std::string StartLockPath(const Service& service) {
  return filepath::Join({service.StateDir, kStartLockName});
}

}  // namespace

// ---- Helpers of the log tail ----------------------------------------------------------------

std::string engineLogPath(const Service& service) {
  return filepath::Join({service.StateDir, singbox::kLogFileName});
}

bool isPathInDir(std::string_view path, std::string_view dir) {
  auto abs_path = filepath::Abs(path);
  auto abs_dir = filepath::Abs(dir);
  if (!abs_path || !abs_dir) return false;
  auto rel = filepath::Rel(*abs_dir, *abs_path);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

Result<std::vector<std::string>> tailLines(const std::string& path, std::int64_t count) {
  // Read from the end: the log grows without bound, the tail asked for does not.
  auto content = files::ReadTail(path, kMaxLogTailBytes);
  if (!content) return std::unexpected(content.error());
  std::string_view text = *content;
  // A tail that filled the window may begin inside a line; that fragment is not a line.
  if (content->size() == kMaxLogTailBytes) {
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
  if (count >= 0 && lines.size() > static_cast<std::size_t>(count)) {
    lines.erase(lines.begin(), lines.end() - count);
  }
  return lines;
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

Error routeModeStartError(const Error& cause, std::string_view logText) {
  const std::string_view log = text::TrimSpace(logText);
  std::string message = "VPN 已启动但路由模式设置失败，已停止：" + cause.message();
  if (!log.empty()) {
    message += "\nsing-box 日志：\n";
    message += log;
  }
  return Error(std::move(message), cause);
}

// ---- Operations -----------------------------------------------------------------------------

std::string RouteOrDefault(std::string_view mode) {
  std::string normalized = route::NormalizeMode(mode);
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
  auto refuseWhenRunning = [&]() -> corvane::Status {
    auto running = manager.RunningState();
    if (!running) return std::unexpected(running.error());
    if (running->running) {
      return Fail(fmt::format("VPN 已在运行，PID：{}，节点：{}", running->state->PID,
                              running->state->NodeName));
    }
    return {};
  };
  CORVANE_TRY(refuseWhenRunning());
  CORVANE_TRY(files::MkdirPrivate(service.StateDir, 0755));
  auto start_lock = files::LockFile(StartLockPath(service), 0644, ctx);
  if (!start_lock) return std::unexpected(start_lock.error());
  CORVANE_TRY(refuseWhenRunning());

  auto binary = manager.BinaryPath();
  if (!binary) return std::unexpected(binary.error());

  const singbox::TunPermission tun = singbox::HasTunPermission(*binary);
  if (!tun.allowed) return Fail(tun.message);

  CORVANE_TRY(manager.CleanupReservedPorts(*binary));

  auto client = authenticatedClient(service);
  if (!client) return std::unexpected(client.error());

  auto settings = service.Settings.Load();
  if (!settings) return std::unexpected(settings.error());
  const std::string route_mode = RouteOrDefault(settings->RouteMode);

  std::int64_t chosen = -1;
  if (node_id && *node_id > 0) {
    chosen = *node_id;
  } else if (settings->SelectedNodeID) {
    chosen = *settings->SelectedNodeID;
  }

  api::VipConnectionInfoData info;
  if (auto st = client->Post(ctx, api::kVipConnectionInfoPath,
                             api::VipConnectionInfoRequest{.ID = chosen}, info);
      !st) {
    return std::unexpected(handleAPIError(service, st.error()));
  }

  const std::string_view config = text::TrimSpace(info.Config);
  if (config.empty() || config == "null") return Fail("服务端未返回有效的节点配置。");

  auto runtime_config =
      singbox::RuntimeConfigService{service.SingboxDir, service.StateDir}.BuildRuntimeConfig(
          info.Config);
  if (!runtime_config) return std::unexpected(runtime_config.error());

  singbox::State state;
  state.NodeID = info.ID;
  state.NodeName = info.Name;
  state.RouteMode = route_mode;
  CORVANE_TRY(manager.Start(*runtime_config, state));

  const std::string secret = singbox::ControllerSecret(*runtime_config);
  const Context mode_ctx = ctx.WithTimeout(6s);
  if (auto st = route::WaitAndSetMode(*service.RouteService, mode_ctx, route_mode, 5s, secret);
      !st) {
    const std::string log = singboxLogTailForError(service, kStartErrorLogLines);
    (void)manager.Stop();
    return std::unexpected(routeModeStartError(st.error(), log));
  }

  store::Settings saved;
  saved.SelectedNodeID = info.ID;
  saved.RouteMode = route_mode;
  CORVANE_TRY(service.Settings.Save(saved));

  return StartResult{.NodeID = info.ID, .NodeName = info.Name, .RouteMode = route_mode};
}

Result<bool> Stop(const Service& service) {
  // A start in progress holds the lock until its engine is recorded (at most its own deadline);
  // waiting for it means this stop finds that engine instead of removing its fresh record as
  // stale. A lock that cannot be had in time only loses that protection.
  auto lock = files::LockFile(StartLockPath(service), 0644,
                              Context::Background().WithTimeout(kStopLockWait));
  (void)lock;
  return Manager(service).Stop();
}

corvane::Status SetRouteMode(const Service& service, const Context& ctx, std::string_view mode) {
  const std::string normalized = route::NormalizeMode(mode);
  if (normalized.empty()) return Fail("路由模式只支持 rule 或 global");

  auto settings = service.Settings.Load();
  if (!settings) return std::unexpected(settings.error());
  settings->RouteMode = normalized;
  CORVANE_TRY(service.Settings.Save(*settings));

  auto running = Manager(service).RunningState();
  if (!running) return std::unexpected(running.error());
  if (running->running) {
    const std::string secret = singbox::ControllerSecret(running->state->RuntimeConfigPath);
    if (auto st = route::SetMode(*service.RouteService, ctx, normalized, secret); !st) {
      return Fail(Error::Wrap("已保存路由模式，但同步到运行中的 VPN 失败：", st.error()));
    }
  }
  return {};
}

Result<Status> GetStatus(const Service& service, const Context& ctx) {
  auto session = service.Session.Load();
  if (!session) return std::unexpected(session.error());
  auto settings = service.Settings.Load();
  if (!settings) return std::unexpected(settings.error());

  Status status;
  status.SavedRouteMode = RouteOrDefault(settings->RouteMode);
  status.SelectedNodeID = settings->SelectedNodeID;
  if (*session) {
    status.Session = SessionStatusOf(**session);
  }

  const singbox::ProcessManager manager = Manager(service);
  auto running = manager.RunningState();
  if (!running) return std::unexpected(running.error());
  if (running->running) {
    const singbox::State& st = *running->state;
    status.VPN.Running = true;
    status.VPN.PID = st.PID;
    status.VPN.NodeID = st.NodeID;
    status.VPN.NodeName = st.NodeName;
    status.VPN.RouteMode = st.RouteMode;
    status.VPN.StartedAt = singbox::FormatRFC3339Nano(st.StartedAt);
    status.VPN.LogPath = st.LogPath;
    auto mode =
        route::GetMode(*service.RouteService, ctx, singbox::ControllerSecret(st.RuntimeConfigPath));
    if (mode) {
      status.VPN.CurrentRouteMode = *mode;
    } else {
      status.VPN.CurrentRouteModeError = mode.error().message();
    }
  } else if (running->state) {
    // Clear the stale record only while no start is recording a new engine, and only if it is
    // still the stale one by then.
    auto lock = files::LockFile(StartLockPath(service), 0644,
                                Context::Background().WithTimeout(Duration::zero()));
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
  if (lines <= 0) lines = kDefaultLogLines;
  if (lines > kMaxLogLines) lines = kMaxLogLines;
  auto tail = tailLines(result.Path, lines);
  if (!tail) {
    if (IsNotExist(tail.error())) return result;
    return std::unexpected(tail.error());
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

}  // namespace corvane::app
