// The documents generated from a command table: how usage lines are read, and that a command
// added to a table reaches the usage text, the completions and the manual with no other edit.
#include "cli/command_docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_table.h"
#include "completion_driver.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::packaging_test {
namespace {

using cli::Command;
using cli::FormSyntax;

// Builds a flat string of the parsed form so that one comparison checks path, flags and words at
// once. A flag with a value is written as name=value, so {"--email", "<email>"} becomes
// "--email=<email>" and a bare flag keeps only its name.
std::string Describe(const FormSyntax& syntax) {
  std::string out = "path:";
  for (const auto& word : syntax.path) out += " " + word;
  out += " flags:";
  for (const auto& flag : syntax.flags)
    out += " " + flag.name + (flag.value.empty() ? "" : "=" + flag.value);
  out += " words:";
  for (const auto& word : syntax.words) out += " " + word;
  return out;
}

// In these cases the brackets around optional groups are dropped and `<...>` placeholders that
// stand as words are not listed. Each alternative of `a|b` becomes a word. A flag keeps the token
// after it as its value. For "connections [close <id>|--all]", the result is path "connections",
// flag "--all" and word "close", with "<id>" gone.
TEST(CommandDocs, ParseFormReadsPathFlagsValuesAndWords) {
  struct Case {
    std::string usage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"version", "path: version flags: words:"},
      {"select <node-id>", "path: select flags: words:"},
      {"login --email <email>", "path: login flags: --email=<email> words:"},
      {"route-mode rule|global", "path: route-mode flags: words: rule global"},
      {"web start [--lan] [--listen 127.0.0.1:32080]",
       "path: web start flags: --lan --listen=127.0.0.1:32080 words:"},
      {"logs [-n N] [-f]", "path: logs flags: -n=N -f words:"},
      {"connections [close <id>|--all]", "path: connections flags: --all words: close"},
  };
  // Each failure message carries the usage line, so a single failing case can be found among the
  // others.
  for (const Case& c : cases) EXPECT_EQ(Describe(cli::ParseForm(c.usage)), c.expected) << c.usage;
}

// These handlers do nothing. They only give the table entries a callable of each of the two
// signatures a Command accepts.
Result<void> Nothing(const app::Service&, std::ostream&) { return {}; }
Result<void> Version(cli::Args, std::ostream&) { return {}; }

// A table as it looks once commands are added: flags with values, a file argument, a
// subcommand word beside a flag.
const std::vector<Command>& Table() {
  // The second doctor form is marked InUsage::no. It must be absent from the usage text but
  // present in the manual and the completions. The doctor description starts with "." and holds a
  // backslash, which exercises the manual's escaping.
  static const std::vector<Command> table = {
      {{"version", "-v"}, Version, {{"version", "Print the version."}}},
      {{"logs"},
       Nothing,
       {{"logs [-n N] [-f]", "Show the last N lines with -n, or follow with -f."}}},
      {{"doctor"},
       Nothing,
       {{"doctor [--report FILE]", ".Checks; a path like C:\\x is kept."},
        {"doctor help", "Explain.", cli::InUsage::no}}},
      {{"connections"}, Nothing, {{"connections [close <id>|--all]", "List connections."}}},
      {{"tail"}, Nothing, {{"tail [-n N]", "Tail."}}},
  };
  // The table is static, so every test reads the same table, built on first use.
  return table;
}

// The forms appear in table order, each prefixed with "corvane ". "doctor help" is left out
// because of InUsage::no. The header and the Environment section are fixed text around the forms.
TEST(CommandDocs, AddedCommandsReachTheUsageText) {
  EXPECT_EQ(cli::UsageText(Table()),
            "Corvane Linux CLI\n\nUsage:\n"
            "  corvane version\n"
            "  corvane logs [-n N] [-f]\n"
            "  corvane doctor [--report FILE]\n"
            "  corvane connections [close <id>|--all]\n"
            "  corvane tail [-n N]\n"
            "\nEnvironment:\n"
            "  CORVANE_SINGBOX_DIR   sing-box 运行文件目录\n"
            "  CORVANE_SINGBOX_BIN   sing-box 可执行文件路径\n\n");
}

// @VERSION@ becomes "9.9". @SYNOPSIS@ becomes one line per form, including "doctor help".
// @COMMANDS@ becomes one .TP entry per form. Command words are bold, placeholders are italic
// without angle brackets, and hyphens are written as \-. An alias such as -v is added as an "Also
// written as" line. The leading "." of a description is guarded with \& and the backslash is
// written as \e.
TEST(CommandDocs, AddedCommandsReachTheManual) {
  EXPECT_EQ(
      cli::ManPage(Table(), ".TH X 1 \"x @VERSION@\"\n@SYNOPSIS@\n.SH C\n@COMMANDS@\n", "9.9"),
      ".TH X 1 \"x 9.9\"\n"
      "\\fBcorvane\\fR \\fBversion\\fR\n"
      "\\fBcorvane\\fR \\fBlogs\\fR [\\fB\\-n\\fR \\fIN\\fR] [\\fB\\-f\\fR]\n"
      "\\fBcorvane\\fR \\fBdoctor\\fR [\\fB\\-\\-report\\fR \\fIFILE\\fR]\n"
      "\\fBcorvane\\fR \\fBdoctor\\fR \\fBhelp\\fR\n"
      "\\fBcorvane\\fR \\fBconnections\\fR [\\fBclose\\fR \\fIid\\fR|\\fB\\-\\-all\\fR]\n"
      "\\fBcorvane\\fR \\fBtail\\fR [\\fB\\-n\\fR \\fIN\\fR]\n"
      ".SH C\n"
      ".TP\n\\fBcorvane\\fR \\fBversion\\fR\nPrint the version.\nAlso written as \\fB\\-v\\fR.\n"
      ".TP\n\\fBcorvane\\fR \\fBlogs\\fR [\\fB\\-n\\fR \\fIN\\fR] [\\fB\\-f\\fR]\n"
      "Show the last N lines with \\fB\\-n\\fR, or follow with \\fB\\-f\\fR.\n"
      ".TP\n\\fBcorvane\\fR \\fBdoctor\\fR [\\fB\\-\\-report\\fR \\fIFILE\\fR]\n"
      "\\&.Checks; a path like C:\\ex is kept.\n"
      ".TP\n\\fBcorvane\\fR \\fBdoctor\\fR \\fBhelp\\fR\nExplain.\n"
      ".TP\n\\fBcorvane\\fR \\fBconnections\\fR [\\fBclose\\fR \\fIid\\fR|\\fB\\-\\-all\\fR]\n"
      "List connections.\n"
      ".TP\n\\fBcorvane\\fR \\fBtail\\fR [\\fB\\-n\\fR \\fIN\\fR]\nTail.\n");
}

// "logs -n " offers nothing because -n takes a value. After that value, "logs -n 5 -" offers the
// flags again. "doctor " offers only "help", and "connections " offers only "close", since "<id>"
// is a placeholder.
TEST(CommandDocs, AddedCommandsReachTheCompletions) {
  testsupport::Sandbox box;
  testsupport::WriteFile(box.Path("corvane.bash"), cli::BashCompletion(Table()));
  // An empty report.txt gives the file completion after --report exactly one match in the sandbox.
  testsupport::WriteFile(box.Path("report.txt"), "");
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corvane ", "connections\ndoctor\nlogs\ntail\nversion\n"},
      {"corvane tail -", "-n\n"},
      {"corvane logs -", "-f\n-n\n"},
      {"corvane logs -n ", ""},
      {"corvane logs -n 5 -", "-f\n-n\n"},
      {"corvane doctor ", "help\n"},
      {"corvane doctor --report rep", "report.txt\n"},
      {"corvane connections ", "close\n"},
      {"corvane connections --", "--all\n"},
  };
  for (const Case& c : cases) {
    // The completion runs with the sandbox root as the working directory, which is where the file
    // names for --report are looked up.
    auto r = BashComplete(box.Path("corvane.bash"), c.line, box.root());
    EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r;
    EXPECT_EQ(r.out, c.expected) << c.line << "\n" << r;
  }
}

}  // namespace
}  // namespace corvane::packaging_test
