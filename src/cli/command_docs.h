// Documents generated from the command table (cli/command_table.h): the bash and zsh completion
// scripts and the manual page. The build runs them through a small generator, so a command
// added to the table reaches the completions and the manual without any other edit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace corvane::cli {

// A flag of a form, with its value as the usage line writes it ("<id>", "FILE"), or empty for a
// flag that takes none.
struct FormFlag {
  std::string name;
  std::string value;
};

// What a form's usage line says, read as completions need it.
struct FormSyntax {
  // The literal words the form begins with: {"web", "start"}.
  std::vector<std::string> path;
  std::vector<FormFlag> flags;
  // Literal words after the path that may be typed as they are: "rule" and "global" of
  // "route-mode rule|global".
  std::vector<std::string> words;
};

// Reads a usage line after "corvane " (see Form in cli/command_table.h).
FormSyntax ParseForm(std::string_view usage);

// A bash completion script for the command `corvane` (loaded with `source` or from
// /usr/share/bash-completion/completions).
std::string BashCompletion(const std::vector<Command>& commands);

// A zsh completion function file `_corvane` (found through fpath by compinit).
std::string ZshCompletion(const std::vector<Command>& commands);

// The manual page: `manual` is the page's roff source, in which "@VERSION@" stands for the
// version, "@SYNOPSIS@" for one synopsis line per form, and "@COMMANDS@" for a tagged paragraph
// per form with its description.
std::string ManPage(const std::vector<Command>& commands, std::string_view manual,
                    std::string_view version);

}  // namespace corvane::cli
