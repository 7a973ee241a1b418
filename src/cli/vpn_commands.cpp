// The commands that drive the engine: route-mode, start, stop, status and install-cap.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <thread>

#include "app/service.h"
#include "app/supervisor.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// "%.2f" as C's printf rounds it: the exact binary value, ties to even. The largest double
// takes 309 digits before the point, so the buffer holds any value whole.
std::string FixedTwo(double value) {
  char text[400];
  const int length = std::snprintf(text, sizeof text, "%.2f", value);
  if (length < 0) return "";
  return std::string(text, static_cast<std::size_t>(length));
}

// The recorded start time as "2025-03-07 09:05:02", in the offset it was recorded with.
std::string StartTimeText(const std::string& started_at) {
  if (started_at.empty()) return "";
  auto t = app::ParseRFC3339(started_at);
  if (!t) return "";
  return app::FormatDateTime(*t);
}

// Runs the prepared command on the user's own terminal and waits for it. `output_fd` takes its
// output instead of the inherited streams when it is not -1.
Result<void> runCommandAttached(const std::vector<std::string>& command, int output_fd) {
  std::fflush(stdout);
  CORVANE_ASSIGN_OR_RETURN(auto child, process::Spawn({.argv = command,
                                                       .stdin_from = process::Stdin::kInherit,
                                                       .output_fd = output_fd}));
  CORVANE_ASSIGN_OR_RETURN(auto status, child.Wait());
  if (status != 0) return Fail(process::DescribeWaitStatus(status));
  return {};
}

// The plain form of the status, one line per fact.
std::string StatusText(const app::Status& st) {
  std::string text;
  if (st.Session) {
    text += fmt::format("登录状态：{}，VIP 到期：{}，剩余流量：{} MB\n",
                        corvane::text::VisibleControls(st.Session->Email),
                        corvane::text::VisibleControls(st.Session->VipEndTime),
                        FixedTwo(st.Session->MB));
  } else {
    text += "登录状态：未登录\n";
  }
  if (st.SelectedNodeID) {
    text += fmt::format("默认节点：{}\n", *st.SelectedNodeID);
  } else {
    text += "默认节点：未选择\n";
  }
  text += fmt::format("保存的路由模式：{}\n", corvane::text::VisibleControls(st.SavedRouteMode));
  if (st.VPN.Running) {
    text += fmt::format("VPN 状态：运行中，PID：{}，节点：{}，启动时间：{}\n", st.VPN.PID,
                        corvane::text::VisibleControls(st.VPN.NodeName),
                        StartTimeText(st.VPN.StartedAt));
    if (!st.VPN.CurrentRouteModeError.empty()) {
      text += fmt::format("当前路由模式：读取失败（{}）\n",
                          corvane::text::VisibleControls(st.VPN.CurrentRouteModeError));
    } else {
      text += fmt::format("当前路由模式：{}\n",
                          corvane::text::VisibleControls(st.VPN.CurrentRouteMode));
    }
  } else {
    text += "VPN 状态：未运行\n";
  }
  if (const auto& supervisor = st.VPN.Supervisor) {
    text += fmt::format("守护进程：运行中，PID：{}\n", supervisor->PID);
    text += fmt::format("自动重启：{} 次，最近一次：{}\n", supervisor->Restarts,
                        supervisor->LastRestartAt.IsZero()
                            ? std::string("无")
                            : app::FormatDateTime(supervisor->LastRestartAt));
  }
  return text;
}

// One reading of the status in the chosen form; a failure is the error's message, or its JSON
// object in JSON form.
struct StatusReading {
  std::string text;
  bool failed = false;
};

StatusReading ReadStatus(const app::Service& service, bool as_json) {
  const Context ctx = Context::Background().WithTimeout(3s);
  auto st = app::GetStatus(service, ctx);
  if (!st) {
    return {.text = (as_json ? ErrorJSON(st.error())
                             : text::VisibleControlsKeepingLines(st.error().message())) +
                    "\n",
            .failed = true};
  }
  if (as_json) return {.text = json::Write(app::ToJSON(*st)) + "\n"};
  return {.text = StatusText(*st)};
}

// Prints the status whenever its reading changes, checking every second, until the process is
// interrupted or standard output goes away. In JSON form every reading, a failure included, is
// one line on standard output, as a status bar wants it; in plain form a failure goes to
// standard error and the readings are set apart by an empty line.
Result<void> watchStatus(const app::Service& service, bool as_json, std::ostream& out,
                         std::ostream& err) {
  std::optional<StatusReading> last;
  for (;;) {
    StatusReading reading = ReadStatus(service, as_json);
    if (!last || reading.text != last->text) {
      std::ostream& target = reading.failed && !as_json ? err : out;
      if (last && !as_json) target << "\n";
      errno = 0;
      target << reading.text << std::flush;
      if (!out) return Fail(ErrnoError(errno != 0 ? errno : EIO, "write", "/dev/stdout"));
      last = std::move(reading);
    }
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace

Result<void> routeMode(const app::Service& service, std::span<const std::string> args,
                       std::ostream& out) {
  const std::vector<std::string> rest = WithoutJSON(args);
  if (rest.size() != 1) return Fail("用法：corvane route-mode rule|global");
  const Context ctx = Context::Background().WithTimeout(5s);
  CORVANE_TRY(app::SetRouteMode(service, ctx, rest[0]));
  if (rest.size() != args.size()) {
    return PrintJSON(out, json::Object{{"mode", app::NormalizeMode(rest[0])}});
  }
  out << "路由模式已设置为：" << app::RouteOrDefault(args[0]) << "\n";
  return {};
}

Result<void> start(const app::Service& service, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  FlagSet flags("start", FlagOutput(as_json, err));
  std::int64_t& node = flags.Int("node", 0, "临时使用的节点 ID");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));
  const Context ctx = Context::Background().WithTimeout(app::kAccountCallDeadline);
  std::optional<std::int64_t> requested;
  if (node > 0) requested = node;
  CORVANE_ASSIGN_OR_RETURN(auto result, app::Start(service, ctx, requested));
  if (as_json) return PrintJSON(out, app::ToJSON(result));
  out << "VPN 已启动，节点：" << text::VisibleControls(result.NodeName) << "，路由模式："
      << result.RouteMode << "\n";
  return {};
}

Result<void> runSupervised(const app::Service& service, Args args, std::ostream& out,
                           std::ostream& err) {
  FlagSet flags("run", FlagOutput(false, err));
  std::int64_t& node = flags.Int("node", 0, "临时使用的节点 ID");
  CORVANE_TRY(flags.Parse(args));
  std::optional<std::int64_t> requested;
  if (node > 0) requested = node;
  return app::RunSupervised(
      service, requested,
      [&](const app::StartResult& result) {
        out << "VPN 已启动，节点：" << result.NodeName << "，路由模式：" << result.RouteMode
            << "\n";
      },
      err);
}

Result<void> stop(const app::Service& service, Args args, std::ostream& out) {
  auto stopped = app::Stop(service);
  if (!stopped) return Fail(stopped.error());
  if (WantsJSON(args)) return PrintJSON(out, json::Object{{"stopped", *stopped}});
  out << (*stopped ? "VPN 已停止。" : "VPN 未运行。") << "\n";
  return {};
}

Result<void> status(const app::Service& service, Args args, std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  if (HasFlag(args, "watch")) return watchStatus(service, as_json, out, err);
  const Context ctx = Context::Background().WithTimeout(3s);
  CORVANE_ASSIGN_OR_RETURN(auto st, app::GetStatus(service, ctx));
  if (as_json) return PrintJSON(out, app::ToJSON(st));
  out << StatusText(st);
  return {};
}

Result<void> installCap(const app::Service& service, std::span<const std::string> args,
                        std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  FlagSet flags("install-cap", FlagOutput(as_json, err));
  bool& apply = flags.Bool("apply", false, "执行 setcap 命令");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));
  CORVANE_ASSIGN_OR_RETURN(auto binary, app::BinaryPath(service));
  if (as_json) {
    // Standard output carries only the JSON object: what setcap or sudo print goes to standard
    // error.
    if (apply) CORVANE_TRY(runCommandAttached(app::SetcapCommand(binary), STDERR_FILENO));
    return PrintJSON(out, json::Object{{"path", binary},
                                       {"command", app::SetcapDisplayCommand(binary)},
                                       {"applied", apply}});
  }
  out << "sing-box: " << binary << "\n";
  out << "授权命令：" << app::SetcapDisplayCommand(binary) << "\n";
  if (!apply) {
    out << "如需立即执行：corvane install-cap --apply\n";
    return {};
  }
  out.flush();
  CORVANE_TRY(runCommandAttached(app::SetcapCommand(binary), -1));
  out << "CAP_NET_ADMIN 已设置。\n";
  return {};
}

}  // namespace corvane::cli
