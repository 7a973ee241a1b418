// The table of commands: one entry per command, naming its handler and the forms its usage lines
// show. The dispatcher looks commands up in it, the usage text lists its forms, and the shell
// completions and the manual's synopsis are generated from it (cli/command_docs.h), so a
// command added to the table appears in all of them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands.h"

namespace corvane::cli {

// A command answered without building the service (help, version): it gets the arguments after
// its name and the output writer.
using BuiltinHandler = Result<void> (*)(Args args, std::ostream& out);

// The handler's shape says what it receives besides the service and the output writer.
using Handler = std::variant<BuiltinHandler, PlainHandler, ArgsHandler, ArgsAndErrHandler>;

// Whether a form is one of the usage text's lines or is described in the manual only.
enum class InUsage { yes, no };

// One way of calling a command, written as its usage line shows it after "corvane ": literal
// words (the command and its subcommand words), flags ("--node", "-n"), each followed by its
// value when it takes one ("<id>", "N", "FILE", "127.0.0.1:32080"), placeholders in angle
// brackets or capitals, optional parts in [ ], and alternatives separated by "|"
// ("route-mode rule|global"). Completions and the manual read the flags and words from it.
struct Form {
  std::string usage;
  // What the form does, in one or more English sentences, for the manual.
  std::string_view description;
  InUsage inUsage = InUsage::yes;
};

struct Command {
  // The first argument is compared with each name as a whole, byte for byte; the first name is
  // the one completions and the manual show first.
  std::vector<std::string_view> names;
  Handler handler;
  // In the order the usage text lists them.
  std::vector<Form> forms;
};

// The commands of corvane, in the order of the usage text.
const std::vector<Command>& CommandTable();

// The usage text for `commands`: the header, one line per form in the usage, and the
// environment section.
std::string UsageText(const std::vector<Command>& commands);

}  // namespace corvane::cli
