// The manual page the build generates: clean under mandoc's linter and man's formatter, and
// listing every form of the command table.
#include <gtest/gtest.h>

#include <string>

#include "cli/command_table.h"
#include "support/run.h"

namespace corvane::packaging_test {
namespace {

const std::string kManual = std::string(CORVANE_PACKAGING_DIR) + "/corvane.1";

TEST(Manual, MandocLintFindsNothing) {
  const auto r = testsupport::Run("/usr/bin/mandoc", {"-T", "lint", "-W", "all", kManual});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out + r.err, "");
}

TEST(Manual, ManRendersWithoutWarningsAndListsEveryForm) {
  const auto r = testsupport::Run("/usr/bin/man", {"--warnings", "-l", kManual},
                                  {.env = {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "100"}}});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "");
  for (const cli::Command& command : cli::CommandTable()) {
    for (const cli::Form& form : command.forms) {
      // Placeholders are set in italics instead of angle brackets.
      std::string shown = "corvane " + form.usage + "\n";
      std::erase_if(shown, [](char c) { return c == '<' || c == '>'; });
      EXPECT_NE(r.out.find(shown), std::string::npos) << form.usage;
    }
  }
}

}  // namespace
}  // namespace corvane::packaging_test
