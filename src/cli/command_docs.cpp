/*
 * Turns the command table into shell completion scripts for bash and zsh and into a man page.
 * ParseForm splits each form's usage line into a command-word path, its flags with any value token
 * that follows them, and the other literal words. CompletionsByPath gathers these per path, and
 * SharedFunctions renders them as case-statement shell functions that each script carries ahead of
 * its own entry point. ManPage converts the same usage lines and descriptions to roff and splices
 * them, with the version, into placeholders of the given manual text.
 */
#include "cli/command_docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace corvane::cli {
namespace {

bool IsPunctuation(std::string_view token) { return token == "[" || token == "]" || token == "|"; }

// A lone "-" is not a flag; at least one character must follow the dash.
bool IsFlag(std::string_view token) { return token.size() > 1 && token[0] == '-'; }

// A word typed as it is: lower-case letters, digits and dashes, beginning with a letter.
bool IsLiteral(std::string_view token) {
  if (token.empty() || !std::islower(static_cast<unsigned char>(token[0]))) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Splits a usage line into words and the single characters "[", "]" and "|".
std::vector<std::string> Tokens(std::string_view usage) {
  // Spaces only separate, while brackets and bars become tokens even when touching a word: "select
  // <node-id> [--json]" gives select, <node-id>, [, --json, ].
  std::vector<std::string> tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::exchange(word, {}));
  };
  for (char c : usage) {
    if (c == ' ') {
      flush();
    } else if (IsPunctuation(std::string_view(&c, 1))) {
      flush();
      tokens.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return tokens;
}

void AddUnique(std::vector<std::string>& list, const std::string& item) {
  // A linear search keeps the first-seen order, which is the order the generated shell lists
  // print.
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::string Join(const std::vector<std::string>& words, std::string_view separator) {
  return fmt::format("{}", fmt::join(words, separator));
}

// A flag value that names a file, so completion offers file names.
bool IsFileValue(std::string_view value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A case-insensitive substring test, so a value named "<FILE>" or "config-path" asks for file
  // names.
  return lower.find("file") != std::string::npos || lower.find("path") != std::string::npos;
}

// What completion offers after the words of one path ("" for the command name itself).
struct PathCompletions {
  std::vector<std::string> next;     // words that extend the path
  std::vector<std::string> flags;    // flags, and at the top the dashed command names
  std::vector<std::string> choices;  // literal words of the forms at this path
  std::vector<std::pair<std::string, std::string>> values;  // flag -> "file" or "value"
};

std::map<std::string, PathCompletions> CompletionsByPath(const std::vector<Command>& commands) {
  std::map<std::string, PathCompletions> paths;
  PathCompletions& top = paths[""];
  for (const Command& command : commands) {
    for (std::string_view name : command.names) {
      // Dashed command names go to the top-level flags so they are offered only when the typed
      // word starts with a dash.
      AddUnique(IsFlag(name) ? top.flags : top.next, std::string(name));
    }
    for (const Form& form : command.forms) {
      const FormSyntax syntax = ParseForm(form.usage);
      std::string prefix;
      for (std::size_t i = 0; i < syntax.path.size(); ++i) {
        // Each prefix registers the word after it: path {x, y} adds x under "" and y under "x",
        // and the flags and words then go under "x y".
        AddUnique(paths[prefix].next, syntax.path[i]);
        prefix += (i ? " " : "") + syntax.path[i];
      }
      PathCompletions& here = paths[prefix];
      for (const FormFlag& flag : syntax.flags) {
        AddUnique(here.flags, flag.name);
        if (flag.value.empty()) continue;
        std::pair<std::string, std::string> value{flag.name,
                                                  IsFileValue(flag.value) ? "file" : "value"};
        // The same flag may appear in several forms, so identical pairs are kept once; if two
        // forms give it different kinds, both arms are written and shell case takes the first.
        if (std::find(here.values.begin(), here.values.end(), value) == here.values.end()) {
          here.values.push_back(std::move(value));
        }
      }
      for (const std::string& word : syntax.words) AddUnique(here.choices, word);
    }
  }
  return paths;
}

// `text` as one single-quoted shell word.
std::string ShellQuoted(std::string_view text) {
  // A quote inside is written as close-quote, escaped quote, reopen: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One `case` over the paths: each path whose list is not empty prints that list.
std::string CaseFunction(std::string_view name, std::string_view comment,
                         const std::map<std::string, PathCompletions>& paths,
                         std::vector<std::string> PathCompletions::*list) {
  // The pointer to member lets one routine render next, flags or choices; since paths is a
  // std::map the arms come out sorted, and the top path "" is quoted as '' to match an empty $1.
  std::string body = fmt::format("# {}\n{}() {{\n  case $1 in\n", comment, name);
  for (const auto& [path, completions] : paths) {
    const auto& words = completions.*list;
    if (!words.empty()) {
      // printf, not echo: a list of one flag such as "-n" would be taken as echo's option.
      body += fmt::format("    {}) printf '%s\\n' {} ;;\n", ShellQuoted(path),
                          ShellQuoted(Join(words, " ")));
    }
  }
  return body + "  esac\n}\n\n";
}

// The shell functions both completion scripts share: plain POSIX-style functions that bash and
// zsh run alike, generated from the table.
std::string SharedFunctions(const std::vector<Command>& commands) {
  // Called once by each script generator, so the table is gathered again for each script.
  const auto paths = CompletionsByPath(commands);
  std::string out;
  out += CaseFunction("__corvane_next", "Words that extend the command words $1.", paths,
                      &PathCompletions::next);
  out += CaseFunction("__corvane_flags", "Flags after the command words $1.", paths,
                      &PathCompletions::flags);
  out +=
      CaseFunction("__corvane_choices", "Words the forms of the command words $1 take as they are.",
                   paths, &PathCompletions::choices);
  out +=
      "# Prints \"file\" or \"value\" when the flag $2 after the command words $1 takes a value;\n"
      "# fails when it takes none.\n"
      "__corvane_value() {\n  case \"$1 $2\" in\n";
  for (const auto& [path, completions] : paths) {
    for (const auto& [flag, kind] : completions.values) {
      // Each pattern joins path and flag with a space to match "$1 $2"; for the top path it starts
      // with a space, as does "$1 $2" when $1 is empty.
      out += fmt::format("    {}) echo {} ;;\n", ShellQuoted(path + " " + flag), kind);
    }
  }
  out += "    *) return 1 ;;\n  esac\n}\n\n";
  // In the script, a flag that takes a value makes the next word its argument, which is skipped;
  // any flag or a word not in the next list ends the command path.
  out +=
      R"sh(# Prints the candidates for the word being completed ($1), given the words typed before it
# after "corvane" (the other arguments), or "@file" when a file name is wanted. Command words
# extend the path only until the first flag or other argument.
__corvane_candidates() {
  local cur=$1 cmdpath= path_done= pending= w
  shift
  for w in "$@"; do
    if [ -n "$pending" ]; then
      pending=
      continue
    fi
    case $w in
      -*)
        __corvane_value "$cmdpath" "$w" >/dev/null && pending=$w
        path_done=1
        continue
        ;;
    esac
    if [ -z "$path_done" ] && case " $(__corvane_next "$cmdpath") " in *" $w "*) true ;; *) false ;; esac; then
      cmdpath=${cmdpath:+$cmdpath }$w
    else
      path_done=1
    fi
  done
  if [ -n "$pending" ]; then
    if [ "$(__corvane_value "$cmdpath" "$pending")" = file ]; then echo @file; fi
    return 0
  fi
  case $cur in
    -*) __corvane_flags "$cmdpath" ;;
    *) if [ -z "$path_done" ]; then echo "$(__corvane_next "$cmdpath") $(__corvane_choices "$cmdpath")"; fi ;;
  esac
}
)sh";
  return out;
}

// Text for a roff line: backslashes escaped, and a leading control character neutralised.
std::string RoffText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // \e is roff's printable backslash, so text backslashes are not read as escapes.
      out += "\\e";
    } else {
      out += c;
    }
  }
  // A line starting with '.' or '\'' would be a roff control line; the zero-width \& in front
  // makes it plain text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string RoffFlag(std::string_view flag) {
  std::string out = "\\fB";
  // Each dash becomes roff's \- and every other character goes through RoffText singly.
  for (char c : flag) out += c == '-' ? std::string("\\-") : RoffText(std::string_view(&c, 1));
  return out + "\\fR";
}

// A usage line in roff: literal words and flags bold, values and placeholders italic.
std::string RoffUsage(std::string_view usage) {
  std::string out = "\\fBcorvane\\fR ";
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (IsFlag(word)) {
      out += RoffFlag(word);
    } else if (IsLiteral(word)) {
      out += "\\fB" + word + "\\fR";
    } else {
      std::string_view bare = word;
      // Angle brackets are dropped from placeholders: "<node-id>" is set as italic node-id.
      if (bare.size() > 2 && bare.front() == '<' && bare.back() == '>') {
        bare = bare.substr(1, bare.size() - 2);
      }
      out += "\\fI" + RoffText(bare) + "\\fR";
    }
    word.clear();
  };
  for (char c : usage) {
    if (c == ' ' || IsPunctuation(std::string_view(&c, 1))) {
      flush();
      out += c;
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// A description in roff, with the flags it mentions set as flags, in lines of at most 80 bytes
// where the words allow.
std::string RoffDescription(std::string_view text) {
  constexpr std::size_t kWidth = 80;
  std::string out;
  std::size_t line_start = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Repeated spaces give empty words, which are skipped, so the output has single spaces.
    if (word.empty()) continue;
    std::size_t core = word.size();
    // Trailing punctuation stays outside the flag styling: "--json." becomes a bold --json
    // followed by a plain ".".
    while (core > 0 && std::string_view(",.;:").find(word[core - 1]) != std::string_view::npos) {
      --core;
    }
    const std::string rendered = IsFlag(word.substr(0, core)) ? RoffFlag(word.substr(0, core)) +
                                                                    std::string(word.substr(core))
                                                              : RoffText(word);
    if (!out.empty()) {
      // The width counts rendered bytes, roff escapes included, plus one for the joining space; a
      // word that would pass 80 starts a new line instead.
      const bool fits = out.size() - line_start + 1 + rendered.size() <= kWidth;
      out += fits ? ' ' : '\n';
      if (!fits) line_start = out.size();
    }
    out += rendered;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

FormSyntax ParseForm(std::string_view usage) {
  const std::vector<std::string> tokens = Tokens(usage);
  FormSyntax syntax;
  std::size_t i = 0;
  // Leading literals form the path, but a literal beside "|" is an alternative and ends it:
  // "autostart on|off|status" gives path {autostart}, and on, off and status become words.
  for (; i < tokens.size() && IsLiteral(tokens[i]); ++i) {
    const bool alternative =
        (i + 1 < tokens.size() && tokens[i + 1] == "|") || (i > 0 && tokens[i - 1] == "|");
    if (alternative) break;
    syntax.path.push_back(tokens[i]);
  }
  for (; i < tokens.size(); ++i) {
    if (IsFlag(tokens[i])) {
      FormFlag flag{tokens[i], ""};
      // A flag takes the next token as its value unless that token is punctuation or another flag:
      // in "[--name <value>]" --name gets "<value>", while in "[--json]" the "]" leaves it without
      // one.
      if (i + 1 < tokens.size() && !IsPunctuation(tokens[i + 1]) && !IsFlag(tokens[i + 1])) {
        flag.value = tokens[++i];
      }
      syntax.flags.push_back(std::move(flag));
    } else if (IsLiteral(tokens[i])) {
      syntax.words.push_back(tokens[i]);
    }
  }
  return syntax;
}

std::string BashCompletion(const std::vector<Command>& commands) {
  // Bash passes the words between the command name and the current word; an "@file" answer
  // switches to file-name completion through compgen -f.
  return "# bash completion for corvane. Generated from corvane's command table.\n\n" +
         SharedFunctions(commands) + R"sh(
_corvane() {
  local cur=${COMP_WORDS[COMP_CWORD]} candidates
  candidates=$(__corvane_candidates "$cur" "${COMP_WORDS[@]:1:COMP_CWORD-1}")
  if [[ $candidates == @file ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
  fi
}
complete -F _corvane corvane
)sh";
}

std::string ZshCompletion(const std::vector<Command>& commands) {
  // zsh's words array starts at 1, so 2..CURRENT-1 skips the command name; the #compdef first line
  // marks the file as zsh's completion for corvane.
  return "#compdef corvane\n# zsh completion for corvane. Generated from corvane's command "
         "table.\n\n" +
         SharedFunctions(commands) + R"sh(
_corvane() {
  local candidates
  local -a matches
  candidates=$(__corvane_candidates "${words[CURRENT]}" "${(@)words[2,CURRENT-1]}")
  if [[ $candidates == @file ]]; then
    _files
    return
  fi
  matches=(${=candidates})
  compadd -a matches
}

_corvane "$@"
)sh";
}

// Each form adds one synopsis line and one .TP entry, and the names after a command's first are
// listed once, after its first form. The placeholders are matched with their surrounding newlines,
// so only one standing on its own line is replaced, and the inserted lines supply their own line
// ends; with no commands the placeholder line simply disappears.
std::string ManPage(const std::vector<Command>& commands, std::string_view manual,
                    std::string_view version) {
  std::string synopsis;
  std::string list;
  for (const Command& command : commands) {
    bool first = true;
    for (const Form& form : command.forms) {
      synopsis += RoffUsage(form.usage) + "\n";
      list += ".TP\n" + RoffUsage(form.usage) + "\n" + RoffDescription(form.description) + "\n";
      if (first && command.names.size() > 1) {
        std::vector<std::string> aliases;
        for (std::size_t i = 1; i < command.names.size(); ++i) {
          // Alternative names are set with RoffFlag: bold, with their dashes escaped.
          aliases.push_back(RoffFlag(command.names[i]));
        }
        list += fmt::format("Also written as {}.\n", Join(aliases, " or "));
      }
      first = false;
    }
  }
  std::string page = ReplaceAll(std::string(manual), "@VERSION@", version);
  page = ReplaceAll(std::move(page), "\n@SYNOPSIS@\n", "\n" + synopsis);
  return ReplaceAll(std::move(page), "\n@COMMANDS@\n", "\n" + list);
}

}  // namespace corvane::cli
