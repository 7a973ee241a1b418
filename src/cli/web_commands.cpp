#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/process.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"
#include "web/console.h"
#include "web/listen.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kWebUsage =
    "Corvane Web UI\n"
    "\n"
    "Usage:\n"
    "  corvane web [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web start [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web stop\n"
    "  corvane web status\n"
    "  corvane web restart [--lan] [--listen 127.0.0.1:32080]\n"
    "\n";

void printWebUsage(std::ostream& out) { out << kWebUsage; }

// web [--lan] [--listen <address>]: serves the console in the foreground until serving fails or
// a signal ends the process.
Result<void> runWebForeground(const app::Service& service, Args args, std::ostream& out,
                              std::ostream& err) {
  // The foreground console prints no result, so it has no --json of its own; with one, the flag
  // complaint reaches the script as an error object alone.
  FlagSet flags("web", FlagOutput(WantsJSON(args), err));
  const bool& lan = flags.Bool("lan", false, "允许局域网访问");
  const std::string& listen = flags.String("listen", "127.0.0.1:32080", "监听地址");
  CORVANE_TRY(flags.Parse(args));
  Result<std::string> address = web::PrepareListen(listen, lan);
  if (!address) return Fail(address.error());
  // Engines started through the console are its children: collect each one's exit as it ends,
  // so none lingers as a zombie while the console serves on.
  CORVANE_TRY(process::StartReapingReleasedChildren(std::chrono::milliseconds(500)));
  // The address as it will be served, before the listener is opened; flushed, because a
  // background console writes it to its log and then serves for a long time.
  out << "Corvane Web UI: http://" << *address << "\n" << std::flush;
  // The dispatcher keeps the service alive for the whole command, and this command serves for
  // as long as the process lives, so the server may share it without owning it.
  const std::shared_ptr<const app::Service> shared(std::shared_ptr<void>(), &service);
  return web::Serve(Context::Background(), shared, *address, lan);
}

}  // namespace

Result<void> runWeb(const app::Service& service, Args args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return runWebForeground(service, args, out, err);
  const std::string& form = args[0];
  if (form == "-h" || form == "help" || form == "--help") {
    printWebUsage(out);
    return {};
  }
  if (form == "stop") return webStop(service, args.subspan(1), out);
  if (form == "status") return webStatus(service, args.subspan(1), out);
  if (form == "start") return webStart(service, args.subspan(1), out, err);
  if (form == "restart") return webRestart(service, args.subspan(1), out, err);
  if (form.starts_with('-')) return runWebForeground(service, args, out, err);
  return Fail(fmt::format("未知 web 命令：{}\n运行 corvane web help 查看用法。", form));
}

}  // namespace corvane::cli
