// The test harness itself: what the end-to-end tests rely on when they run programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/fs.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::testsupport {
namespace {

using std::chrono::milliseconds;

TEST(Harness, EnvironmentIsOnlyPathAndWhatTheTestSets) {
  auto r = testsupport::Run("/usr/bin/env", {}, {.env = {{"A", "1"}, {"B", "two words"}}});
  EXPECT_EQ(r.exit_code, 0) << r;
  // The expected text requires that exactly A, B and PATH reach the program, in this order, with
  // PATH set to kDefaultPath; anything inherited from the test process would add lines and fail
  // the match.
  EXPECT_EQ(r.out, std::string("A=1\nB=two words\nPATH=") + kDefaultPath + "\n");
}

TEST(Harness, StandardInputWorkingDirectoryAndExitStatus) {
  Sandbox box;
  std::string big(1 << 20, 'x');  // larger than a pipe buffer, both ways
  auto cat = testsupport::Run("/bin/cat", {}, {.stdin_text = big});
  EXPECT_EQ(cat.out.size(), big.size());

  // With no stdin_text, cat must still see end of input, or it would block; exit 0 with empty
  // output shows that standard input is closed or empty.
  auto no_input = testsupport::Run("/bin/cat", {});
  EXPECT_EQ(no_input.exit_code, 0);
  EXPECT_EQ(no_input.out, "");

  auto sh = testsupport::Run("/bin/sh", {"-c", "pwd; echo oops >&2; exit 3"}, {.cwd = box.home()});
  EXPECT_EQ(sh.exit_code, 3);
  EXPECT_EQ(sh.term_signal, 0);
  EXPECT_EQ(sh.out, box.home() + "\n");
  EXPECT_EQ(sh.err, "oops\n");
}

TEST(Harness, SignalsAndTimeoutsAreReportedDistinctly) {
  // The shell signals itself, so it never exits normally; exit_code is then -1 and term_signal
  // carries the signal.
  auto killed = testsupport::Run("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);

  // The grandchild shares the process group, so the timeout ends it too.
  auto slow =
      testsupport::Run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, {.timeout = milliseconds(300)});
  EXPECT_TRUE(slow.timed_out);
  // A timeout is reported as a kill by SIGKILL with timed_out set, which keeps it apart from a
  // program that died of a signal by itself.
  EXPECT_EQ(slow.term_signal, SIGKILL);
  std::this_thread::sleep_for(milliseconds(100));
  ReapExitedChildren();  // the killed grandchild was handed to us
}

TEST(Harness, RunsAsAnotherUser) {
  auto r = testsupport::Run("/usr/bin/id", {"-u"}, {.run_as = kNobody});
  // Both the user id and the whole group list must be 65534, so run_as must drop the test
  // process's supplementary groups as well as change the user.
  EXPECT_EQ(r.out, "65534\n") << r;
  auto groups = testsupport::Run("/usr/bin/id", {"-G"}, {.run_as = kNobody});
  EXPECT_EQ(groups.out, "65534\n") << groups;
}

TEST(Harness, SandboxLayoutAndRemoval) {
  std::string root;
  {
    Sandbox box;
    root = box.root();
    EXPECT_EQ(FileMode(box.home()), 0755);
    EXPECT_EQ(box.settings_path(), root + "/config/corvane/settings.json");
    EXPECT_EQ(box.Env().at("XDG_STATE_HOME"), root + "/state");
    // The intermediate directories "deep/er" do not exist, so WriteFile must create them; the file
    // also keeps the 0400 mode it was given.
    WriteFile(box.Path("deep/er/file"), "x", 0400);
    EXPECT_EQ(FileMode(box.Path("deep/er/file")), 0400);
  }
  // Leaving the scope must remove the sandbox root with everything below it, including the
  // read-only file.
  EXPECT_FALSE(Exists(root));
}

TEST(Harness, AdoptedOrphansCanBeCollected) {
  // The shell starts a child in the background and exits; the child becomes ours.
  auto r = testsupport::Run("/bin/sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(r.exit_code, 0) << r;
  // std::stoi stops at the trailing newline that echo prints, so the output parses as the
  // background child's pid.
  const pid_t orphan = std::stoi(r.out);
  EXPECT_EQ(::kill(orphan, 0), 0);
  ASSERT_TRUE(KillAndReap(orphan));
  // Signal 0 still succeeds on a zombie, so a failure here shows that KillAndReap collected the
  // process, not only killed it.
  EXPECT_NE(::kill(orphan, 0), 0);  // collected, not a zombie
}

TEST(Harness, BackgroundProcessIsStoppedByItsPid) {
  Sandbox box;
  auto p = BackgroundProcess::Start("/bin/sh", {"-c", "echo started; exec sleep 30"}, {},
                                    box.Path("out"), box.Path("err"));
  ASSERT_GT(p.pid(), 0);
  // This waits up to 5 s, in 10 ms steps, for "started" to show up, so the process is past its
  // start before Running and Stop are checked.
  for (int i = 0; i < 500 && ReadFile(box.Path("out")).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(p.Running());
  int status = p.Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(ReadFile(box.Path("out")), "started\n");
}

}  // namespace
}  // namespace corvane::testsupport
