// The background web console commands: web start, web stop, web status and web restart.
#include <fmt/format.h>

#include <ostream>
#include <string>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"
#include "web/process_manager.h"

namespace corvane::cli {
namespace {

// The command line leaves the executable and the wait to their defaults.
web::ProcessManager managerFor(const app::Service& service) {
  return web::ProcessManager{.StateDir = service.StateDir};
}

// The flag set of start and restart: the foreground form's flags under the form's own name.
struct ListenFlags {
  ListenFlags(const std::string& name, Args args, std::ostream& err)
      : json(WantsJSON(args)), set(name, FlagOutput(json, err)) {}

  const bool json;
  FlagSet set;
  const bool& lan = set.Bool("lan", false, "允许局域网访问");
  const std::string& listen = set.String("listen", "127.0.0.1:32080", "监听地址");
  // Defined so that it parses and shows in the listing; `json` above already knows it.
  const bool& json_flag = set.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
};

// The JSON form of a background console's state.
json::Value ToJSON(const web::ProcessStatus& status) {
  json::Object o{{"running", status.Running}};
  if (status.PID != 0) o.emplace_back("pid", status.PID);
  if (!status.Addr.empty()) o.emplace_back("addr", status.Addr);
  o.emplace_back("log_path", status.LogPath);
  return o;
}

void printStarted(const web::ProcessStatus& status, std::ostream& out) {
  out << fmt::format("Web UI 已后台启动，PID：{}，地址：http://{}\n", status.PID, status.Addr);
  out << fmt::format("日志：{}\n", status.LogPath);
}

}  // namespace

Result<void> webStart(const app::Service& service, Args args, std::ostream& out,
                      std::ostream& err) {
  ListenFlags flags("web start", args, err);
  CORVANE_TRY(flags.set.Parse(args));
  CORVANE_ASSIGN_OR_RETURN(auto started, managerFor(service).Start(flags.listen, flags.lan));
  if (flags.json) {
    json::Value reply = ToJSON(started.Status);
    reply.Set("already_running", started.AlreadyRunning);
    return PrintJSON(out, reply);
  }
  if (started.AlreadyRunning) {
    out << fmt::format("Web UI 已在运行，PID：{}，地址：http://{}\n", started.Status.PID,
                       started.Status.Addr);
    return {};
  }
  printStarted(started.Status, out);
  return {};
}

Result<void> webStop(const app::Service& service, Args args, std::ostream& out) {
  auto stopped = managerFor(service).Stop();
  if (!stopped) return Fail(stopped.error());
  if (WantsJSON(args)) return PrintJSON(out, json::Object{{"stopped", *stopped}});
  out << (*stopped ? "Web UI 已停止。" : "Web UI 未运行。") << "\n";
  return {};
}

Result<void> webStatus(const app::Service& service, Args args, std::ostream& out) {
  CORVANE_ASSIGN_OR_RETURN(auto status, managerFor(service).Status());
  if (WantsJSON(args)) return PrintJSON(out, ToJSON(status));
  if (status.Running) {
    out << fmt::format("Web UI 状态：运行中，PID：{}，地址：http://{}\n", status.PID, status.Addr);
  } else {
    out << "Web UI 状态：未运行\n";
  }
  out << fmt::format("日志：{}\n", status.LogPath);
  return {};
}

Result<void> webRestart(const app::Service& service, Args args, std::ostream& out,
                        std::ostream& err) {
  ListenFlags flags("web restart", args, err);
  CORVANE_TRY(flags.set.Parse(args));
  CORVANE_ASSIGN_OR_RETURN(auto restarted, managerFor(service).Restart(flags.listen, flags.lan));
  if (flags.json) {
    json::Value reply = ToJSON(restarted.Status);
    reply.Set("stopped_old", restarted.StoppedOld);
    return PrintJSON(out, reply);
  }
  if (restarted.StoppedOld) out << "Web UI 已停止旧进程。\n";
  printStarted(restarted.Status, out);
  return {};
}

}  // namespace corvane::cli
