// Asks a completion script for the completions of a command line, in the shell it is written
// for, the way the shell's completion system calls it.
#pragma once

#include <string>

#include "support/run.h"

namespace corvane::packaging_test {

// The candidates one per line, sorted, with the shell's standard error and exit status.
// File names are completed in `cwd` (empty: the test's own).
inline testsupport::RunResult BashComplete(const std::string& script, const std::string& line,
                                           const std::string& cwd = "") {
  // COMP_WORDS as bash splits a plain command line; a trailing space starts an empty word.
  static const char* const kDriver = R"sh(
source "$1"
line=$2
read -ra COMP_WORDS <<<"$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
[[ $(complete -p corvane) == "complete -F _corvane corvane" ]] || { echo "not registered" >&2; exit 3; }
_corvane
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
)sh";
  return testsupport::Run(
      "/bin/bash", {"--norc", "--noprofile", "-c", kDriver, "bash", script, line}, {.cwd = cwd});
}

// zsh loads the completion function from its directory through fpath, as compinit does, with
// `words` and `CURRENT` set as the completion system sets them. compadd, which only works
// inside a completion widget, is replaced by one that prints the matches for the current
// prefix; _files prints "@files".
inline testsupport::RunResult ZshComplete(const std::string& function_dir,
                                          const std::string& line) {
  static const char* const kDriver = R"sh(
fpath=("$1" $fpath)
autoload -Uz _corvane
words=(${(z)2})
[[ $2 == *" " ]] && words+=("")
CURRENT=${#words}
PREFIX=${words[CURRENT]}
compadd() {
  [[ $1 == -a ]] || { echo "unexpected compadd $*" >&2; return 1; }
  local -a all=("${(@P)2}") matched
  matched=(${(M)all:#${PREFIX}*})
  ((${#matched} == 0)) || print -l -- $matched
}
_files() { print -- @files; }
_corvane | LC_ALL=C sort
)sh";
  return testsupport::Run("/usr/bin/zsh", {"-f", "-c", kDriver, "zsh", function_dir, line});
}

}  // namespace corvane::packaging_test
