// The command handlers of the command line, one per command. Each gets the service, and, where
// the command table (cli/run.cpp) says so, the arguments after the command's name and the
// standard-error writer; it writes its results only to `out`, hands `err` to its flag set, and
// returns its error for the entry point to print.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "app/service.h"
#include "base/error.h"

namespace corvane::cli {

// The arguments after the command's name.
using Args = std::span<const std::string>;

// The three shapes of handler in the command table.
using PlainHandler = Result<void> (*)(const app::Service& service, std::ostream& out);
using ArgsHandler = Result<void> (*)(const app::Service& service, Args args, std::ostream& out);
using ArgsAndErrHandler = Result<void> (*)(const app::Service& service, Args args,
                                           std::ostream& out, std::ostream& err);

// ---- Account and node commands (account_commands.cpp) ---------------------------------------

// login --email <email>: asks for the password and signs in.
Result<void> login(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// logout: forgets the session.
Result<void> logout(const app::Service& service, Args args, std::ostream& out);
// nodes: lists the account's nodes as an aligned table.
Result<void> nodes(const app::Service& service, Args args, std::ostream& out);
// select <node-id>: saves the default node.
Result<void> selectNode(const app::Service& service, Args args, std::ostream& out);

// ---- VPN commands (vpn_commands.cpp) ---------------------------------------------------------

// route-mode rule|global: saves the route mode and applies it to a running engine.
Result<void> routeMode(const app::Service& service, Args args, std::ostream& out);
// start [--node <id>]: starts the engine.
Result<void> start(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// run [--node <id>]: starts the engine as start does and keeps it up in the foreground.
Result<void> runSupervised(const app::Service& service, Args args, std::ostream& out,
                           std::ostream& err);
// stop: stops the engine.
Result<void> stop(const app::Service& service, Args args, std::ostream& out);
// status: account, default node, route mode and engine status.
Result<void> status(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// install-cap [--apply]: shows, and with --apply runs, the command granting CAP_NET_ADMIN.
Result<void> installCap(const app::Service& service, Args args, std::ostream& out,
                        std::ostream& err);

// ---- Start at boot (autostart_command.cpp) ---------------------------------------------------

// autostart on|off|status: enables, disables or reports the current user's corvane@ unit.
Result<void> autostart(const app::Service& service, Args args, std::ostream& out);

// ---- Live view commands (live_commands.cpp) --------------------------------------------------

// logs [-n N] [-f]: the engine log's last lines, and with -f the lines appended after them.
Result<void> logs(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// stats [--watch]: rates, totals, connection count and the node's latency; --watch repeats it
// each second.
Result<void> stats(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// connections [close <id>|--all]: the open connections as a table, or closes one or all.
Result<void> connections(const app::Service& service, Args args, std::ostream& out,
                         std::ostream& err);

// ---- Diagnosis (doctor_command.cpp) ----------------------------------------------------------

// doctor [--json] [--report <file>]: checks everything a start depends on; fails when a check
// failed, and writes the redacted report archive when asked.
Result<void> doctor(const app::Service& service, Args args, std::ostream& out, std::ostream& err);

// ---- Web console commands (web_commands.cpp) -------------------------------------------------

// web [start|stop|status|restart|help] [--lan] [--listen <address>]: the web console, in the
// foreground or managed in the background.
Result<void> runWeb(const app::Service& service, Args args, std::ostream& out, std::ostream& err);

// ---- Background web console commands (web_manage_commands.cpp) ------------------------------

// web start [--lan] [--listen <address>]: starts a background console or reports the running one.
Result<void> webStart(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// web stop: stops the background console.
Result<void> webStop(const app::Service& service, Args args, std::ostream& out);
// web status: whether a background console runs, where, and its log.
Result<void> webStatus(const app::Service& service, Args args, std::ostream& out);
// web restart [--lan] [--listen <address>]: stops the background console and starts a new one.
Result<void> webRestart(const app::Service& service, Args args, std::ostream& out,
                        std::ostream& err);

}  // namespace corvane::cli
