// autostart on|off|status: the VPN kept up from boot by systemd for the current user.
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "cli/commands.h"
#include "cli/json_output.h"

namespace corvane::cli {
namespace {

// is-enabled's words in the user's language; anything unusual keeps its word.
std::string EnabledText(const std::string& word) {
  // Only the two ordinary answers are translated; any other word is kept, in parentheses after the
  // not-enabled text.
  if (word == "enabled") return "已开启";
  if (word == "disabled") return "未开启";
  return fmt::format("未开启（{}）", word);
}

// Each known state word maps to its translation; an unrecognised one is printed unchanged.
std::string ActiveText(const std::string& word) {
  if (word == "active") return "运行中";
  if (word == "inactive") return "未运行";
  if (word == "failed") return "已失败";
  if (word == "activating") return "启动中";
  if (word == "deactivating") return "停止中";
  return word;
}

}  // namespace

Result<void> autostart(const app::Service&, Args args, std::ostream& out) {
  const std::vector<std::string> rest = WithoutJSON(args);
  // WithoutJSON drops the JSON flag, so a shorter list means it was given; exactly one word must
  // remain.
  const bool as_json = rest.size() != args.size();
  if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off" && rest[0] != "status")) {
    return Fail("用法：corvane autostart on|off|status");
  }
  if (rest[0] == "status") {
    CORVANE_ASSIGN_OR_RETURN(auto state, app::GetAutostart());
    if (as_json) {
      return PrintJSON(
          out,
          json::Object{{"unit", state.Unit}, {"enabled", state.Enabled}, {"active", state.Active}});
    }
    out << fmt::format("开机自启：{}\n服务：{}，{}\n", EnabledText(state.Enabled), state.Unit,
                       ActiveText(state.Active));
    return {};
  }
  const bool on = rest[0] == "on";
  // The unit name is fetched before SetAutostart runs, so if that lookup fails nothing is
  // switched.
  auto unit = app::AutostartUnit();
  if (!unit) return Fail(unit.error());
  CORVANE_ASSIGN_OR_RETURN(auto said, app::SetAutostart(on));
  if (as_json) return PrintJSON(out, json::Object{{"unit", *unit}, {"enabled", on}});
  // Text returned by SetAutostart, if any, comes before the confirmation line; the JSON output
  // leaves it out.
  if (!said.empty()) out << said << "\n";
  out << fmt::format("{}开机自启：{}\n", on ? "已开启" : "已关闭", *unit);
  return {};
}

}  // namespace corvane::cli
