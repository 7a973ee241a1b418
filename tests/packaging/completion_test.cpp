// The completion scripts the build generates from the command table, loaded in bash and zsh and
// asked for completions as each shell's completion system would ask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion_driver.h"
#include "support/run.h"

namespace corvane::packaging_test {
namespace {

const std::string kDocs = CORVANE_PACKAGING_DIR;

struct Case {
  std::string line;      // the command line up to the cursor
  std::string expected;  // the candidates, sorted, one per line
};

// What a user typing these lines should be offered, written out by hand.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"corvane ",
       "autostart\nconnections\ndoctor\nhelp\ninstall-cap\nlogin\nlogout\nlogs\nnodes\nroute-"
       "mode\nrun\n"
       "select\nstart\nstats\nstatus\nstop\nversion\nweb\n"},
      {"corvane st", "start\nstats\nstatus\nstop\n"},
      {"corvane logs -", "-f\n-n\n"},
      {"corvane -", "--help\n--version\n-h\n-v\n"},
      {"corvane route-mode ", "global\nrule\n"},
      {"corvane route-mode g", "global\n"},
      {"corvane route-mode rule ", ""},
      {"corvane autostart ", "off\non\nstatus\n"},
      {"corvane autostart on ", ""},
      {"corvane web ", "help\nrestart\nstart\nstatus\nstop\n"},
      {"corvane web -", "--lan\n--listen\n"},
      {"corvane web restart --l", "--lan\n--listen\n"},
      {"corvane web start --listen ", ""},
      {"corvane web --lan st", ""},
      {"corvane web stop -", ""},
      {"corvane start -", "--node\n"},
      {"corvane start --node ", ""},
      {"corvane install-cap --", "--apply\n"},
      {"corvane login -", "--email\n"},
      {"corvane select ", ""},
      {"corvane status ", ""},
      {"corvane status -", "--json\n--watch\n"},
      {"corvane doctor --", "--json\n--report\n"},
      {"corvane nosuch ", ""},
  };
  return cases;
}

TEST(Completion, BashOffersCommandsFlagsModesAndWebForms) {
  for (const Case& c : Cases()) {
    const auto r = BashComplete(kDocs + "/corvane.bash", c.line);
    EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r;
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.expected) << c.line;
  }
}

TEST(Completion, ZshOffersCommandsFlagsModesAndWebForms) {
  for (const Case& c : Cases()) {
    const auto r = ZshComplete(kDocs, c.line);
    EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r;
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.expected) << c.line;
  }
}

TEST(Completion, ZshCompinitBindsTheFunctionToCorvane) {
  const auto r = testsupport::Run("/usr/bin/zsh",
                                  {"-f", "-c",
                                   "fpath=(\"$1\" $fpath); autoload -Uz compinit; compinit -u -D; "
                                   "print -r -- \"$_comps[corvane]\"",
                                   "zsh", kDocs});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "_corvane\n") << r;
}

}  // namespace
}  // namespace corvane::packaging_test
