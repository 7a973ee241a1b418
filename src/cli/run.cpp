/*
 * Dispatches the program's arguments to a command through one table that maps every name and alias
 * to a handler and to the usage forms from which the usage text is built. Help and version, whose
 * handlers take only the arguments and the output, answer at once. Every other command first gets
 * the service built from the environment, then goes through Dispatch to whichever handler
 * signature its entry holds. run turns any failure into a JSON error object when --json follows
 * the command's name.
 */
#include "cli/run.h"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/service.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/json_output.h"

namespace corvane::cli {
namespace {

// The usage text is this header, then one line per form marked for the usage, then the environment
// block below.
constexpr std::string_view kUsageHeader =
    "Corvane Linux CLI\n"
    "\n"
    "Usage:\n";

constexpr std::string_view kUsageEnvironment =
    "\n"
    "Environment:\n"
    "  CORVANE_SINGBOX_DIR   sing-box 运行文件目录\n"
    "  CORVANE_SINGBOX_BIN   sing-box 可执行文件路径\n"
    "\n";

// Shared by the three web forms that start a console, so that their usage lines stay identical.
constexpr std::string_view kListenForms = "[--lan] [--listen 127.0.0.1:32080]";

// Linear search over each name and alias of each entry. The first entry that holds the name wins,
// and nullptr means an unknown command.
const Command* Find(std::string_view name) {
  for (const Command& command : CommandTable()) {
    for (std::string_view candidate : command.names) {
      if (candidate == name) return &command;
    }
  }
  return nullptr;
}

// Each handler gets only what its type takes: a builtin gets the rest and the output, a plain
// handler gets the service and the output, and an args handler also gets the rest.
Result<void> Dispatch(const Command& command, const app::Service& service, Args rest,
                      std::ostream& out, std::ostream& err) {
  return std::visit(
      [&](auto handler) -> Result<void> {
        using H = decltype(handler);
        if constexpr (std::is_same_v<H, BuiltinHandler>) {
          return handler(rest, out);
        } else if constexpr (std::is_same_v<H, PlainHandler>) {
          return handler(service, out);
        } else if constexpr (std::is_same_v<H, ArgsHandler>) {
          return handler(service, rest, out);
        } else {
          return handler(service, rest, out, err);
        }
      },
      command.handler);
}

// help: the usage text, whatever follows.
Result<void> helpCommand(Args, std::ostream& out) {
  printUsage(out);
  return {};
}

// version [--json]: the version line, or the version as JSON.
Result<void> versionCommand(Args args, std::ostream& out) {
  // --json anywhere after version changes the output, and any other argument is ignored.
  if (WantsJSON(args)) return PrintJSON(out, json::Object{{"version", CORVANE_VERSION}});
  printVersion(out);
  return {};
}

}  // namespace

// ---- The command table --------------------------------------------------------------------
// One entry per command: {{names...}, handler, {forms...}}. The handler's signature
// (cli/command_table.h, cli/commands.h) decides whether the service is built and whether the
// handler also gets the remaining arguments and the standard-error writer. Each form is a usage
// line after "corvane " and a description for the manual; the usage text, the bash and zsh
// completions and the manual's synopsis and command list all come from here. A name missing
// here is an unknown command.
const std::vector<Command>& CommandTable() {
  // A function-local static, built once on first use with thread-safe initialization, so the
  // fmt::format forms are formatted only once.
  static const std::vector<Command> commands = {
      {{"version", "-v", "--version"},
       versionCommand,
       {{"version",
         "Print the version: corvane, a space and the version number; with --json, "
         "as a JSON object."}}},
      {{"help", "-h", "--help"}, helpCommand, {{"help", "Print the usage text.", InUsage::no}}},
      {{"login"},
       login,
       {{"login --email <email>",
         "Sign in to the account service. The password is read from the terminal without echo, "
         "or as the first line of standard input when that is not a terminal."}}},
      {{"logout"}, logout, {{"logout", "Forget the session of the signed-in account."}}},
      {{"nodes"}, nodes, {{"nodes", "List the account's nodes as a table."}}},
      {{"select"},
       selectNode,
       {{"select <node-id>", "Save the node that start uses when no --node is given."}}},
      {{"route-mode"},
       routeMode,
       {{"route-mode rule|global",
         "Save the route mode and apply it to a running engine: rule sends mainland China "
         "addresses and domains directly and everything else through the tunnel; global sends "
         "everything through the tunnel."}}},
      {{"start"},
       start,
       {{"start [--node <id>]",
         "Fetch the node's connection information, write the engine's runtime configuration and "
         "start the engine in TUN mode, then set the saved route mode. --node chooses a node "
         "other than the saved one."}}},
      {{"run"},
       runSupervised,
       {{"run [--node <id>]",
         "Start as start does, then keep the engine up in the foreground for a service manager: "
         "an engine that exits or whose controller stops answering is restarted with back-off "
         "and gets the saved route mode again. SIGTERM or SIGINT stops it as stop does; after "
         "ten failures within ten minutes it gives up with exit status 3."}}},
      {{"autostart"},
       autostart,
       {{"autostart on|off|status",
         "Enable and start, or disable and stop, the systemd unit corvane@<user>.service that "
         "runs corvane run for the current user from boot (on and off need root: without it, "
         "the systemctl command to run with sudo is printed); status shows whether it is "
         "enabled and whether it runs."}}},
      {{"stop"}, stop, {{"stop", "Stop the running engine."}}},
      {{"status"},
       status,
       {{"status",
         "Show the account, the default node, the saved and live route mode and the "
         "engine process."},
        {"status --watch [--json]",
         "Print the status again whenever it changes; with --json, one JSON object each time."}}},
      {{"logs"},
       logs,
       {{"logs [-n N] [-f]",
         "Print the engine log's last lines (-n, 200 by default); -f then follows the lines "
         "appended to it until interrupted."}}},
      {{"stats"},
       stats,
       {{"stats [--watch]",
         "Show the tunnel's upload and download rates, the totals, the number of connections "
         "and the current node's latency; --watch refreshes them each second until "
         "interrupted."}}},
      {{"connections"},
       connections,
       {{"connections", "List the engine's open connections as a table."},
        {"connections close <id>|--all", "Close one connection by its ID, or all of them."}}},
      {{"install-cap"},
       installCap,
       {{"install-cap [--apply]",
         "Show the command that grants the engine executable CAP_NET_ADMIN, which TUN mode needs "
         "without root; --apply runs it, through sudo unless run as root."}}},
      {{"doctor"},
       doctor,
       {{"doctor [--json] [--report <file>]",
         "Check everything a start depends on and advise on what fails; fails when a check "
         "fails. --json prints the result as JSON; --report writes a .tar.gz archive for a bug "
         "report, with every secret removed."}}},
      {{"web"},
       runWeb,
       {{fmt::format("web {}", kListenForms),
         "Serve the web console in the foreground until a signal ends it. The console listens on "
         "a loopback address unless --lan is given; --listen chooses the address."},
        {fmt::format("web start {}", kListenForms),
         "Start the web console in the background, or report the one already running."},
        {"web stop", "Stop the background web console."},
        {"web status", "Show whether a background web console runs, its address and its log."},
        {fmt::format("web restart {}", kListenForms),
         "Stop the background web console and start a new one."},
        {"web help", "Print the web console's usage text.", InUsage::no}}},
  };
  return commands;
}
// ---- End of the command table -------------------------------------------------------------

std::string UsageText(const std::vector<Command>& commands) {
  std::string text(kUsageHeader);
  for (const Command& command : commands) {
    for (const Form& form : command.forms) {
      // Forms marked InUsage::no, such as help and web help, stay in the table but are left out of
      // the usage text.
      if (form.inUsage == InUsage::yes) text += fmt::format("  corvane {}\n", form.usage);
    }
  }
  text += kUsageEnvironment;
  return text;
}

void printUsage(std::ostream& out) {
  // Built from the constant table on the first call and reused after that, so later calls only
  // write it.
  static const std::string usage = UsageText(CommandTable());
  out << usage;
}

void printVersion(std::ostream& out) { out << "corvane " << CORVANE_VERSION << "\n"; }

namespace {

// Runs the command that `args` names.
Result<void> runCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // With no arguments the usage is printed and the run succeeds, without building the service.
  if (args.empty()) {
    printUsage(out);
    return {};
  }
  const std::string& name = args[0];
  // Help and version answer without the environment.
  const Command* command = Find(name);
  // Only a builtin handler is called here. A command of any other type, or a missing one, falls
  // through to building the service.
  if (const auto* builtin = command ? std::get_if<BuiltinHandler>(&command->handler) : nullptr) {
    return (*builtin)(args.subspan(1), out);
  }

  // Built before an unknown name is reported, so a broken environment is reported even for an
  // unknown command.
  CORVANE_ASSIGN_OR_RETURN(auto service, app::NewFromEnvironment());

  if (command) return Dispatch(*command, *service, args.subspan(1), out, err);
  // Reached only after the service was built, so an environment error is reported before an
  // unknown name.
  return Fail(fmt::format("未知命令：{}\n运行 corvane help 查看用法。", name));
}

}  // namespace

Result<void> run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto status = runCommand(args, out, err);
  // With --json anywhere after the command's name, a script reads the failure as the console
  // reports it, whatever the command and whatever went wrong, a flag error included.
  if (!status && !args.empty() && WantsJSON(args.subspan(1))) {
    // The JSON text becomes the new failure's message, and the original failure is passed along
    // with it.
    return Fail(Failure(ErrorJSON(status.error()), status.error()));
  }
  return status;
}

}  // namespace corvane::cli
