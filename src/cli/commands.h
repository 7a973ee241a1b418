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
using PlainHandler = corvane::Status (*)(const app::Service& service, std::ostream& out);
using ArgsHandler = corvane::Status (*)(const app::Service& service, Args args, std::ostream& out);
using ArgsAndErrHandler = corvane::Status (*)(const app::Service& service, Args args,
                                              std::ostream& out, std::ostream& err);

// ---- Account and node commands (account_commands.cpp) ---------------------------------------

// login --email <email>: asks for the password and signs in.
corvane::Status login(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// logout: forgets the session.
corvane::Status logout(const app::Service& service, Args args, std::ostream& out);
// nodes: lists the account's nodes as an aligned table.
corvane::Status nodes(const app::Service& service, Args args, std::ostream& out);
// select <node-id>: saves the default node.
corvane::Status selectNode(const app::Service& service, Args args, std::ostream& out);

// ---- VPN commands (vpn_commands.cpp) ---------------------------------------------------------

// route-mode rule|global: saves the route mode and applies it to a running engine.
corvane::Status routeMode(const app::Service& service, Args args, std::ostream& out);
// start [--node <id>]: starts the engine.
corvane::Status start(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// run [--node <id>]: starts the engine as start does and keeps it up in the foreground.
corvane::Status runSupervised(const app::Service& service, Args args, std::ostream& out,
                              std::ostream& err);
// stop: stops the engine.
corvane::Status stop(const app::Service& service, Args args, std::ostream& out);
// status: account, default node, route mode and engine status.
corvane::Status status(const app::Service& service, Args args, std::ostream& out,
                       std::ostream& err);
// install-cap [--apply]: shows, and with --apply runs, the command granting CAP_NET_ADMIN.
corvane::Status installCap(const app::Service& service, Args args, std::ostream& out,
                           std::ostream& err);

// ---- Start at boot (autostart_command.cpp) ---------------------------------------------------

// autostart on|off|status: enables, disables or reports the current user's corvane@ unit.
corvane::Status autostart(const app::Service& service, Args args, std::ostream& out);

// ---- Live view commands (live_commands.cpp) --------------------------------------------------

// logs [-n N] [-f]: the engine log's last lines, and with -f the lines appended after them.
corvane::Status logs(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// stats [--watch]: rates, totals, connection count and the node's latency; --watch repeats it
// each second.
corvane::Status stats(const app::Service& service, Args args, std::ostream& out, std::ostream& err);
// connections [close <id>|--all]: the open connections as a table, or closes one or all.
corvane::Status connections(const app::Service& service, Args args, std::ostream& out,
                            std::ostream& err);

// ---- Diagnosis (doctor_command.cpp) ----------------------------------------------------------

// doctor [--json] [--report <file>]: checks everything a start depends on; fails when a check
// failed, and writes the redacted report archive when asked.
corvane::Status doctor(const app::Service& service, Args args, std::ostream& out,
                       std::ostream& err);

// ---- Web console commands (web_commands.cpp) -------------------------------------------------

// web [start|stop|status|restart|help] [--lan] [--listen <address>]: the web console, in the
// foreground or managed in the background.
corvane::Status runWeb(const app::Service& service, Args args, std::ostream& out,
                       std::ostream& err);

// ---- Background web console commands (web_manage_commands.cpp) ------------------------------

// web start [--lan] [--listen <address>]: starts a background console or reports the running one.
corvane::Status webStart(const app::Service& service, Args args, std::ostream& out,
                         std::ostream& err);
// web stop: stops the background console.
corvane::Status webStop(const app::Service& service, Args args, std::ostream& out);
// web status: whether a background console runs, where, and its log.
corvane::Status webStatus(const app::Service& service, Args args, std::ostream& out);
// web restart [--lan] [--listen <address>]: stops the background console and starts a new one.
corvane::Status webRestart(const app::Service& service, Args args, std::ostream& out,
                           std::ostream& err);

}  // namespace corvane::cli
