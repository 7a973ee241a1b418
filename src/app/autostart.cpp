#include "app/autostart.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Present only while systemd is the machine's service manager.
constexpr const char* kSystemdRunDir = "/run/systemd/system";
// `enable --now` waits for the VPN to start (Type=notify), and a stop for it to end.
constexpr auto kChangeTimeout = 120s;
constexpr auto kQueryTimeout = 10s;

// The first executable regular file called `name` in PATH.
std::optional<std::string> findInPath(std::string_view name) {
  const std::string path = process::Getenv("PATH");
  std::string_view rest = path;
  // PATH holds few entries; the bound only guards against a pathological one.
  for (int i = 0; i < 4096 && !rest.empty(); ++i) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// systemctl, where systemd runs the machine.
Result<std::string> systemctl() {
  if (!files::IsDirectory(kSystemdRunDir)) {
    return Fail(
        fmt::format("本机未由 systemd 管理（{} 不存在），无法设置开机自启", kSystemdRunDir));
  }
  std::optional<std::string> found = findInPath("systemctl");
  if (!found) return Fail("未找到 systemctl，无法设置开机自启");
  return *found;
}

bool isAnswerWord(std::string_view line) {
  if (line.empty() || line.size() > 32) return false;
  for (char c : line) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// The word systemctl answered with: the first line of lower-case letters and dashes (a warning
// may come with it), or "unknown".
std::string answerWord(std::string_view output) {
  // The output is capped, and so is the number of lines looked at.
  for (int i = 0; i < 64 && !output.empty(); ++i) {
    const std::size_t end = output.find('\n');
    const std::string_view line = text::TrimSpace(output.substr(0, end));
    if (isAnswerWord(line)) return std::string(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return "unknown";
}

Result<process::BoundedRunOutput> runSystemctl(const std::string& program,
                                               std::vector<std::string> args,
                                               std::chrono::milliseconds timeout) {
  args.insert(args.begin(), program);
  return process::RunAndCollect(args, {.timeout = timeout, .max_output = 16 * 1024});
}

}  // namespace

Result<std::string> AutostartUnit() {
  uid_t uid = ::getuid();
  // `sudo corvane autostart on` means the user who typed it, not root.
  if (const std::string sudo_user = process::Getenv("SUDO_USER"); uid == 0 && !sudo_user.empty()) {
    if (const passwd* entry = ::getpwnam(sudo_user.c_str()); entry != nullptr) uid = entry->pw_uid;
  }
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr || entry->pw_name == nullptr || *entry->pw_name == '\0') {
    return Fail(fmt::format("无法确定当前用户（UID {}）的用户名", uid));
  }
  return fmt::format("corvane@{}.service", entry->pw_name);
}

Result<std::string> SetAutostart(bool on) {
  CORVANE_ASSIGN_OR_RETURN(auto program, systemctl());
  CORVANE_ASSIGN_OR_RETURN(auto unit, AutostartUnit());
  const std::vector<std::string> args = {on ? "enable" : "disable", "--now", unit};
  const std::string command = fmt::format("systemctl {} --now {}", args[0], unit);
  if (::geteuid() != 0) {
    return Fail(fmt::format("{}开机自启需要 root 权限，请运行：\n  sudo {}", on ? "开启" : "关闭",
                            command));
  }
  CORVANE_ASSIGN_OR_RETURN(auto run, runSystemctl(program, args, kChangeTimeout));
  const std::string output(text::TrimSpace(text::VisibleControlsKeepingLines(run.run.output)));
  if (run.timed_out) {
    return Fail(fmt::format("{} 超时{}", command, output.empty() ? "" : "：\n" + output));
  }
  if (run.run.exit_code != 0) {
    return Fail(fmt::format("{} 失败（退出码 {}）{}", command, run.run.exit_code,
                            output.empty() ? "" : "：\n" + output));
  }
  return output;
}

Result<AutostartState> GetAutostart() {
  CORVANE_ASSIGN_OR_RETURN(auto program, systemctl());
  CORVANE_ASSIGN_OR_RETURN(auto unit, AutostartUnit());
  AutostartState state{.Unit = unit};
  // Both answer with a word and a status that only says whether it is "enabled" or "active".
  for (auto [query, word] :
       {std::pair{"is-enabled", &state.Enabled}, std::pair{"is-active", &state.Active}}) {
    CORVANE_ASSIGN_OR_RETURN(auto run, runSystemctl(program, {query, unit}, kQueryTimeout));
    *word = run.timed_out ? "unknown" : answerWord(run.run.output);
  }
  return state;
}

}  // namespace corvane::app
