// The commands that drive the engine: route-mode, start, stop, status and install-cap.
#include <cstdio>
#include <ostream>

#include <fmt/format.h>

#include "app/service.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "singbox/timestamp.h"
#include "singbox/tun.h"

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
  auto t = singbox::ParseRFC3339(started_at);
  if (!t) return "";
  return singbox::FormatDateTime(*t);
}

// Runs the prepared command on the user's own terminal and waits for it.
corvane::Status runCommandAttached(const std::vector<std::string>& command) {
  std::fflush(stdout);
  auto child = process::Spawn({.argv = command, .stdin_from = process::Stdin::kInherit});
  if (!child) return std::unexpected(child.error());
  auto status = child->Wait();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return Fail(process::DescribeWaitStatus(*status));
  return {};
}

}  // namespace

corvane::Status routeMode(const app::Service& service, std::span<const std::string> args,
                          std::ostream& out) {
  if (args.size() != 1) return Fail("用法：corvane route-mode rule|global");
  const Context ctx = Context::Background().WithTimeout(5s);
  CORVANE_TRY(app::SetRouteMode(service, ctx, args[0]));
  out << "路由模式已设置为：" << app::RouteOrDefault(args[0]) << "\n";
  return {};
}

corvane::Status start(const app::Service& service, std::span<const std::string> args,
                      std::ostream& out, std::ostream& err) {
  FlagSet flags("start", err);
  std::int64_t& node = flags.Int("node", 0, "临时使用的节点 ID");
  CORVANE_TRY(flags.Parse(args));
  const Context ctx = Context::Background().WithTimeout(20s);
  std::optional<std::int64_t> requested;
  if (node > 0) requested = node;
  auto result = app::Start(service, ctx, requested);
  if (!result) return std::unexpected(result.error());
  out << "VPN 已启动，节点：" << text::VisibleControls(result->NodeName) << "，路由模式："
      << result->RouteMode << "\n";
  return {};
}

corvane::Status stop(const app::Service& service, std::ostream& out) {
  auto stopped = app::Stop(service);
  if (!stopped) return std::unexpected(stopped.error());
  out << (*stopped ? "VPN 已停止。" : "VPN 未运行。") << "\n";
  return {};
}

corvane::Status status(const app::Service& service, std::ostream& out) {
  const Context ctx = Context::Background().WithTimeout(3s);
  auto st = app::GetStatus(service, ctx);
  if (!st) return std::unexpected(st.error());
  std::string text;
  if (st->Session) {
    text += fmt::format("登录状态：{}，VIP 到期：{}，剩余流量：{} MB\n",
                        corvane::text::VisibleControls(st->Session->Email),
                        corvane::text::VisibleControls(st->Session->VipEndTime),
                        FixedTwo(st->Session->MB));
  } else {
    text += "登录状态：未登录\n";
  }
  if (st->SelectedNodeID) {
    text += fmt::format("默认节点：{}\n", *st->SelectedNodeID);
  } else {
    text += "默认节点：未选择\n";
  }
  text += fmt::format("保存的路由模式：{}\n", corvane::text::VisibleControls(st->SavedRouteMode));
  if (st->VPN.Running) {
    text += fmt::format("VPN 状态：运行中，PID：{}，节点：{}，启动时间：{}\n", st->VPN.PID,
                        corvane::text::VisibleControls(st->VPN.NodeName),
                        StartTimeText(st->VPN.StartedAt));
    if (!st->VPN.CurrentRouteModeError.empty()) {
      text += fmt::format("当前路由模式：读取失败（{}）\n",
                          corvane::text::VisibleControls(st->VPN.CurrentRouteModeError));
    } else {
      text += fmt::format("当前路由模式：{}\n",
                          corvane::text::VisibleControls(st->VPN.CurrentRouteMode));
    }
  } else {
    text += "VPN 状态：未运行\n";
  }
  out << text;
  return {};
}

corvane::Status installCap(const app::Service& service, std::span<const std::string> args,
                           std::ostream& out, std::ostream& err) {
  FlagSet flags("install-cap", err);
  bool& apply = flags.Bool("apply", false, "执行 setcap 命令");
  CORVANE_TRY(flags.Parse(args));
  auto binary = app::BinaryPath(service);
  if (!binary) return std::unexpected(binary.error());
  out << "sing-box: " << *binary << "\n";
  out << "授权命令：" << singbox::SetcapDisplayCommand(*binary) << "\n";
  if (!apply) {
    out << "如需立即执行：corvane install-cap --apply\n";
    return {};
  }
  out.flush();
  CORVANE_TRY(runCommandAttached(app::SetcapCommand(*binary)));
  out << "CAP_NET_ADMIN 已设置。\n";
  return {};
}

}  // namespace corvane::cli
