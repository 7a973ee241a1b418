/*
 * Tests HasTunPermission and the setcap command helpers. Root is allowed without running getcap.
 * Any other user is allowed only when getcap, given the engine path as its one argument, exits 0
 * and prints lowercase cap_net_admin. The fixture puts a shell script named getcap on PATH whose
 * output, exit status and argument record come from environment variables. AsNobody forks a child
 * that drops to the unprivileged user, so the non-root branch runs inside a root test run. Fixture
 * tests skip without root, because switching users needs it.
 */
#include "singbox/tun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/process.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs `fn` in a forked child as the unprivileged user and returns what it produced.
std::string AsNobody(const std::function<std::string()>& fn) {
  // The group ids are dropped before the user id, because after setresuid the process can no
  // longer change its groups.
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed drop (exit 2), a signal or any other non-zero exit returns a marker that never equals
  // an expected result, so the test fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

std::string Describe(const TunPermission& p) {
  return p.allowed ? "allowed" : "refused: " + p.message;
}

// Brackets each argument so that a space inside one stays visible: "/opt/my tools/sing-box" shows
// as a single bracket.
std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += "[" + a + "]";
  return out;
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    // A getcap stand-in that prints $GETCAP_OUTPUT, exits with $GETCAP_STATUS and records its
    // arguments, so the decision can be tested without capabilities on disk.
    WriteFile(sandbox_.Path("bin/getcap"),
              "#!/bin/sh\n"
              "printf '%s|' \"$#\" \"$@\" > \"$GETCAP_ARGS\"\n"
              "printf '%s' \"$GETCAP_OUTPUT\"\n"
              "exit \"${GETCAP_STATUS:-0}\"\n",
              0755);
    // The space in the directory name checks that the path reaches getcap and the messages as one
    // argument.
    WriteFile(sandbox_.Path("engine dir/sing-box"), "", 0755);
    sandbox_.GiveTo(testsupport::kNobody);
  }

  std::string engine() const { return sandbox_.Path("engine dir/sing-box"); }
  std::string argsFile() const { return sandbox_.Path("getcap.args"); }

  // HasTunPermission as the unprivileged user with the getcap stand-in on PATH.
  std::string CheckWithFakeGetcap(const std::string& output, int status) {
    // Set in the parent before the fork, so the child inherits PATH and the GETCAP_* variables.
    testsupport::ScopedEnv env({{"PATH", sandbox_.Path("bin")},
                                {"GETCAP_OUTPUT", output},
                                {"GETCAP_STATUS", std::to_string(status)},
                                {"GETCAP_ARGS", argsFile()}});
    return AsNobody([&] { return Describe(HasTunPermission(engine())); });
  }

  std::string refused() const {
    return "refused: TUN 模式需要 root 或 CAP_NET_ADMIN。请运行：sudo setcap cap_net_admin+ep \"" +
           engine() + "\"";
  }

  testsupport::Sandbox sandbox_;
};

TEST_F(TunTest, RootIsAllowedWithoutAskingGetcap) {
  testsupport::ScopedEnv env({{"PATH", sandbox_.Path("bin")}, {"GETCAP_ARGS", argsFile()}});
  EXPECT_EQ(Describe(HasTunPermission(engine())), "allowed");
  // The argument file is never created, which shows that getcap did not run for root.
  EXPECT_FALSE(testsupport::Exists(argsFile()));
}

TEST_F(TunTest, UserNeedsCapNetAdminInGetcapOutput) {
  struct Case {
    std::string output;
    int status;
    bool allowed;
  } cases[] = {
      {"/x cap_net_admin=ep\n", 0, true},
      {"/x cap_net_admin,cap_net_raw+ep\n", 0, true},
      {"", 0, false},
      {"/x cap_net_raw=ep\n", 0, false},
      {"/x CAP_NET_ADMIN=ep\n", 0, false},
      {"/x cap_net_admin=ep\n", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckWithFakeGetcap(c.output, c.status), c.allowed ? "allowed" : refused())
        << c.output << " status " << c.status;
  }
  // The path is getcap's one and only argument.
  EXPECT_EQ(ReadFile(argsFile()), "1|" + engine() + "|");
}

TEST_F(TunTest, MissingGetcapRefuses) {
  // An empty PATH directory means getcap cannot be found, and that refuses instead of failing.
  testsupport::ScopedEnv env({{"PATH", sandbox_.Path("empty")}});
  EXPECT_EQ(AsNobody([&] { return Describe(HasTunPermission(engine())); }), refused());
}

TEST_F(TunTest, RealCapabilityIsSeenByRealGetcap) {
  std::string with_cap = sandbox_.Path("engine dir/with-cap");
  WriteFile(with_cap, "", 0755);
  Result<process::RunOutput> set = process::RunAndCollect({"setcap", "cap_net_admin+ep", with_cap});
  // Needs a working setcap and a file system that stores capabilities.
  if (!set || set->exit_code != 0) GTEST_SKIP() << "setcap is not available here";
  EXPECT_EQ(AsNobody([&] { return Describe(HasTunPermission(with_cap)); }), "allowed");
  EXPECT_EQ(AsNobody([&] { return Describe(HasTunPermission(engine())); }), refused());
}

// As root the command runs setcap directly; as the unprivileged user it is prefixed with sudo. The
// display text always includes sudo.
TEST_F(TunTest, GrantCommandUsesSudoOnlyForOrdinaryUsers) {
  std::string path = "/opt/my tools/sing-box";
  EXPECT_EQ(Join(SetcapCommand(path)), "[setcap][cap_net_admin+ep][/opt/my tools/sing-box]");
  EXPECT_EQ(AsNobody([&] { return Join(SetcapCommand(path)); }),
            "[sudo][setcap][cap_net_admin+ep][/opt/my tools/sing-box]");
  EXPECT_EQ(SetcapDisplayCommand(path), "sudo setcap cap_net_admin+ep \"/opt/my tools/sing-box\"");
  EXPECT_EQ(AsNobody([&] { return SetcapDisplayCommand(path); }),
            "sudo setcap cap_net_admin+ep \"/opt/my tools/sing-box\"");
}

TEST(SetcapDisplayTest, QuotesThePathLikeGo) {
  // The quote, backslash and tab get backslash escapes, bytes \x01 and \xff are written as hex,
  // and valid UTF-8 stays raw.
  EXPECT_EQ(SetcapDisplayCommand("/a\"b\\c\td\x01\xff/中"),
            "sudo setcap cap_net_admin+ep \"/a\\\"b\\\\c\\td\\x01\\xff/中\"");
}

}  // namespace
}  // namespace corvane::singbox
