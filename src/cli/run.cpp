#include "cli/run.h"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/service.h"
#include "cli/commands.h"
#include "cli/json_output.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kUsage =
    "Corvane Linux CLI\n"
    "\n"
    "Usage:\n"
    "  corvane version\n"
    "  corvane login --email <email>\n"
    "  corvane logout\n"
    "  corvane nodes\n"
    "  corvane select <node-id>\n"
    "  corvane route-mode rule|global\n"
    "  corvane start [--node <id>]\n"
    "  corvane stop\n"
    "  corvane status\n"
    "  corvane status --watch [--json]\n"
    "  corvane logs [-n N] [-f]\n"
    "  corvane stats [--watch]\n"
    "  corvane connections\n"
    "  corvane connections close <id>|--all\n"
    "  corvane install-cap [--apply]\n"
    "  corvane doctor [--json] [--report <file>]\n"
    "  corvane web [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web start [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web stop\n"
    "  corvane web status\n"
    "  corvane web restart [--lan] [--listen 127.0.0.1:32080]\n"
    "\n"
    "Environment:\n"
    "  CORVANE_SINGBOX_DIR   sing-box 运行文件目录\n"
    "  CORVANE_SINGBOX_BIN   sing-box 可执行文件路径\n"
    "\n";

struct Command {
  // Compared with the first argument as a whole, byte for byte.
  std::string_view name;
  // The handler's shape says what it receives besides the service and the output writer.
  std::variant<PlainHandler, ArgsHandler, ArgsAndErrHandler> handler;
};

// ---- The command table --------------------------------------------------------------------
// One entry per command: {"name", handler}. The handler's signature (cli/commands.h) decides
// whether it also gets the remaining arguments and the standard-error writer, for example
//   {"logout", logout},        PlainHandler
//   {"select", selectNode},    ArgsHandler
//   {"login", login},          ArgsAndErrHandler
// A name missing here is an unknown command.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"login", login},
      {"logout", logout},
      {"nodes", nodes},
      {"select", selectNode},
      {"route-mode", routeMode},
      {"start", start},
      {"stop", stop},
      {"status", status},
      {"logs", logs},
      {"stats", stats},
      {"connections", connections},
      {"install-cap", installCap},
      {"doctor", doctor},
      {"web", runWeb},
  };
  return commands;
}
// ---- End of the command table -------------------------------------------------------------

corvane::Status Dispatch(const Command& command, const app::Service& service, Args rest,
                         std::ostream& out, std::ostream& err) {
  return std::visit(
      [&](auto handler) -> corvane::Status {
        using H = decltype(handler);
        if constexpr (std::is_same_v<H, PlainHandler>) {
          return handler(service, out);
        } else if constexpr (std::is_same_v<H, ArgsHandler>) {
          return handler(service, rest, out);
        } else {
          return handler(service, rest, out, err);
        }
      },
      command.handler);
}

}  // namespace

void printUsage(std::ostream& out) { out << kUsage; }

void printVersion(std::ostream& out) { out << "corvane " << CORVANE_VERSION << "\n"; }

namespace {

// Runs the command that `args` names.
corvane::Status runCommand(std::span<const std::string> args, std::ostream& out,
                           std::ostream& err) {
  if (args.empty()) {
    printUsage(out);
    return {};
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "help" || name == "--help") {
    printUsage(out);
    return {};
  }
  if (name == "-v" || name == "version" || name == "--version") {
    if (WantsJSON(args.subspan(1)))
      return PrintJSON(out, json::Object{{"version", CORVANE_VERSION}});
    printVersion(out);
    return {};
  }

  // Built before the name is looked up, so a broken environment is reported even for an unknown
  // command.
  auto service = app::NewFromEnvironment();
  if (!service) return Fail(service.error());

  for (const Command& command : Commands()) {
    if (command.name == name) return Dispatch(command, **service, args.subspan(1), out, err);
  }
  return Fail(fmt::format("未知命令：{}\n运行 corvane help 查看用法。", name));
}

}  // namespace

corvane::Status run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto status = runCommand(args, out, err);
  // With --json anywhere after the command's name, a script reads the failure as the console
  // reports it, whatever the command and whatever went wrong, a flag error included.
  if (!status && !args.empty() && WantsJSON(args.subspan(1))) {
    return Fail(Error(ErrorJSON(status.error()), status.error()));
  }
  return status;
}

}  // namespace corvane::cli
