// `corvane autostart` through the real binary, with a stand-in systemctl (tests/fakes/systemctl)
// that records how it was called. Each run gets a mount namespace whose /run is empty, so
// whether systemd "runs the machine" (/run/systemd/system) is the test's choice, whatever the
// test machine runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testsupport::RunResult;

// How one run sees the machine. systemd decides whether /run/systemd/system is made inside the
// fresh /run. systemctl decides whether PATH holds the recording systemctl or an empty directory.
// as_nobody decides whether the binary drops to uid and gid 65534 through setpriv. The defaults
// give a systemd machine that has systemctl, run as root.
struct Machine {
  bool systemd = true;
  bool systemctl = true;
  bool as_nobody = false;
};

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // unshare --mount and the tmpfs mount on /run both need root. Without root every case would
    // fail for the wrong reason, so the whole fixture is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    std::filesystem::create_directories(box_.Path("bin"));
    std::filesystem::create_directories(box_.Path("empty"));
    // The recording systemctl is copied into bin so that PATH can point at a directory holding
    // nothing else.
    std::filesystem::copy_file(CORVANE_SOURCE_DIR "/tests/fakes/systemctl",
                               box_.Path("bin/systemctl"));
    // The log is created with mode 0666 so the recording systemctl can still write to it when the
    // run drops to nobody, as the status-as-nobody case needs.
    testsupport::WriteFile(box_.Path("systemctl.log"), "", 0666);
    box_.GiveTo(testsupport::kNobody);
  }

  RunResult Autostart(const std::vector<std::string>& args, const Machine& setup = {},
                      const std::map<std::string, std::string>& extra_env = {}) {
    // Inside the new namespace an empty tmpfs covers the host's /run, and /run/systemd/system is
    // created only when the case asks for systemd. The && chain stops before the binary if the
    // mount fails. exec replaces the shell, so the exit code seen is the binary's own.
    const std::string script = std::string("mount -t tmpfs corvane-test-run /run && ") +
                               (setup.systemd ? "mkdir -p /run/systemd/system && " : "") +
                               "PATH=\"$TEST_PATH\" exec \"$@\"";
    // Private propagation keeps the tmpfs from reaching the host. The trailing "sh" becomes $0 of
    // sh -c, so every argument pushed after it arrives as "$@" and is what the script execs.
    std::vector<std::string> argv = {"--mount", "--propagation", "private", "--", "sh",
                                     "-c",      script,          "sh"};
    // setpriv sits in front of the binary, so the mount above still runs as root and only corvane
    // runs unprivileged.
    if (setup.as_nobody) {
      argv.insert(argv.end(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.push_back(CORVANE_BINARY);
    argv.push_back("autostart");
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = box_.Env();
    // TEST_PATH becomes PATH only for the exec'd command. The mount earlier in the script keeps
    // the inherited PATH, while corvane finds either the recording systemctl or nothing.
    env["TEST_PATH"] = box_.Path(setup.systemctl ? "bin" : "empty");
    // Calls() reads back what the recording systemctl writes here: one line of arguments per call,
    // as the cases expect.
    env["FAKE_SYSTEMCTL_RECORD"] = box_.Path("systemctl.log");
    // Applied last, so a case can override anything set above, TEST_PATH included.
    for (const auto& [k, v] : extra_env) env[k] = v;
    return testsupport::Run("/usr/bin/unshare", argv, {.env = env});
  }

  std::string Calls() const { return testsupport::ReadFile(box_.Path("systemctl.log")); }

  testsupport::Sandbox box_;
};

TEST_F(AutostartTest, OnOffAndStatusCallSystemctlForTheUsersUnit) {
  // Each row is one run: its arguments, extra environment shared by the binary and the recording
  // systemctl, the exact stdout and the exact systemctl calls. Without SUDO_USER the unit is named
  // after root. A masked state is shown in parentheses, and an unrecognised is-active answer, even
  // one carrying terminal escapes, is printed as unknown.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    std::string calls;
  } cases[] = {
      {{"on"},
       {},
       "Created symlink corvane@root.service.\n已开启开机自启：corvane@root.service\n",
       "enable --now corvane@root.service\n"},
      {{"off"},
       {},
       "Created symlink corvane@root.service.\n已关闭开机自启：corvane@root.service\n",
       "disable --now corvane@root.service\n"},
      // root through sudo means the user who ran sudo.
      {{"on"},
       {{"SUDO_USER", "nobody"}},
       "Created symlink corvane@nobody.service.\n已开启开机自启：corvane@nobody.service\n",
       "enable --now corvane@nobody.service\n"},
      {{"status"},
       {{"FAKE_SYSTEMCTL_ENABLED", "enabled"}, {"FAKE_SYSTEMCTL_ACTIVE", "active"}},
       "开机自启：已开启\n服务：corvane@root.service，运行中\n",
       "is-enabled corvane@root.service\nis-active corvane@root.service\n"},
      // Not-zero exits of is-enabled and is-active are answers, not failures.
      {{"status"},
       {},
       "开机自启：未开启\n服务：corvane@root.service，未运行\n",
       "is-enabled corvane@root.service\nis-active corvane@root.service\n"},
      {{"status"},
       {{"FAKE_SYSTEMCTL_ENABLED", "masked"}, {"FAKE_SYSTEMCTL_ACTIVE", "\x1b[31mred"}},
       "开机自启：未开启（masked）\n服务：corvane@root.service，unknown\n",
       "is-enabled corvane@root.service\nis-active corvane@root.service\n"},
      {{"status", "--json"},
       {{"FAKE_SYSTEMCTL_ACTIVE", "failed"}},
       R"({"unit":"corvane@root.service","enabled":"disabled","active":"failed"})"
       "\n",
       "is-enabled corvane@root.service\nis-active corvane@root.service\n"},
  };
  for (const auto& c : cases) {
    // The log is emptied before every case, so Calls() holds only that case's invocations.
    testsupport::WriteFile(box_.Path("systemctl.log"), "", 0666);
    auto r = Autostart(c.args, {}, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(Calls(), c.calls) << c.args[0];
  }
}

TEST_F(AutostartTest, RefusesClearlyWithoutSystemdSystemctlOrRoot) {
  // Every refusal must exit 1, leave stdout empty and never call systemctl, hence the empty calls
  // column. err only has to contain the given text.
  const struct {
    std::vector<std::string> args;
    Machine setup;
    std::string err;
    std::string calls;
  } cases[] = {
      {{"on"}, {.systemd = false}, "本机未由 systemd 管理（/run/systemd/system 不存在）", ""},
      {{"status"}, {.systemd = false}, "本机未由 systemd 管理", ""},
      {{"on"}, {.systemctl = false}, "未找到 systemctl，无法设置开机自启", ""},
      {{"status"}, {.systemctl = false}, "未找到 systemctl", ""},
      {{"on"},
       {.as_nobody = true},
       "开启开机自启需要 root 权限，请运行：\n  sudo systemctl enable --now corvane@nobody.service",
       ""},
      {{"off"},
       {.as_nobody = true},
       "关闭开机自启需要 root 权限，请运行：\n  sudo systemctl disable --now "
       "corvane@nobody.service",
       ""},
      {{}, {}, "用法：corvane autostart on|off|status", ""},
      {{"maybe"}, {}, "用法：corvane autostart on|off|status", ""},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(box_.Path("systemctl.log"), "", 0666);
    auto r = Autostart(c.args, c.setup);
    // The no-argument case has no args[0], so it is labelled (none) instead of indexing an empty
    // vector.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(Calls(), c.calls) << what;
  }
  // systemctl's own failure is reported with what it said.
  testsupport::WriteFile(box_.Path("systemctl.log"), "", 0666);
  // FAKE_SYSTEMCTL_FAIL makes the recording systemctl fail with that text. The call is still
  // logged, and corvane must quote the command line, exit code 1 and the text.
  auto failed = Autostart({"on"}, {}, {{"FAKE_SYSTEMCTL_FAIL", "Unit file does not exist."}});
  EXPECT_EQ(failed.exit_code, 1) << failed;
  EXPECT_THAT(failed.err, HasSubstr("systemctl enable --now corvane@root.service 失败（退出码 "
                                    "1）：\nUnit file does not exist."));
  EXPECT_EQ(Calls(), "enable --now corvane@root.service\n");

  // Reporting needs no root.
  testsupport::WriteFile(box_.Path("systemctl.log"), "", 0666);
  // on and off as nobody were refused above, but status as nobody succeeds and asks about nobody's
  // unit.
  auto r = Autostart({"status"}, {.as_nobody = true});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(Calls(), "is-enabled corvane@nobody.service\nis-active corvane@nobody.service\n");
}

}  // namespace
}  // namespace corvane
