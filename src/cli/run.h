// The entry point's dispatcher: answers help and version by itself, builds the service from the
// environment for every other command, and hands the remaining arguments to the command's
// handler (cli/commands.h).
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace corvane::cli {

// Runs the command named by the first of `args` (the program's arguments after its name),
// writing results to `out` and flag-set output to `err`. Returns the command's error, or the
// error "未知命令：<name>\n运行 corvane help 查看用法。" for a name that no command has; the
// service is built (and its error returned) before the name is looked up.
Result<void> run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Writes the usage text.
void printUsage(std::ostream& out);

// Writes "corvane <version>\n".
void printVersion(std::ostream& out);

}  // namespace corvane::cli
