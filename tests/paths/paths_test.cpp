/*
 * Tests path resolution: configuration and state locations built from XDG variables with HOME as
 * the fallback, the presence checks that decide whether an engine directory holds its template and
 * runtime files, and the ordered list of candidate engine directories with the one chosen from it.
 * The executable-location cases copy the running test binary into a sandbox and start the copy
 * filtered to ExecutableProbe.Report with CORVANE_TEST_PROBE_OUT set. They then parse the
 * key=value report it writes, so the locations are seen from a program at a known place.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::paths {
namespace {

using testsupport::Sandbox;
using testsupport::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;

// kUnset marks a variable with no value in an Env map, as distinct from an empty string; the cases
// below expect the path functions to treat both alike.
constexpr std::nullopt_t kUnset = std::nullopt;

// Each case sets all three variables at once. The expectations show that an empty XDG value is
// ignored like an unset one, that doubled slashes, trailing slashes, "." and ".." are cleaned, and
// that the corvane subdirectory plus file name are appended. For example, HOME /home/u/../v/
// cleans to /home/v and gives /home/v/.config/corvane/settings.json.
TEST(Locations, FollowXdgVariablesThenHome) {
  struct Case {
    Env env;
    std::string settings, session, state;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/tmp/x/"}, {"XDG_STATE_HOME", "/tmp/s"}, {"HOME", kUnset}},
       "/tmp/x/corvane/settings.json",
       "/tmp/x/corvane/session.json",
       "/tmp/s/corvane"},
      {{{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", kUnset}, {"HOME", "/home/u"}},
       "/home/u/.config/corvane/settings.json",
       "/home/u/.config/corvane/session.json",
       "/home/u/.local/state/corvane"},
      // Relative values are used as they are (only cleaned).
      {{{"XDG_CONFIG_HOME", "rel//conf/."}, {"XDG_STATE_HOME", "./st"}, {"HOME", "/h"}},
       "rel/conf/corvane/settings.json",
       "rel/conf/corvane/session.json",
       "st/corvane"},
      {{{"XDG_CONFIG_HOME", kUnset}, {"XDG_STATE_HOME", ""}, {"HOME", "/home/u/../v/"}},
       "/home/v/.config/corvane/settings.json",
       "/home/v/.config/corvane/session.json",
       "/home/v/.local/state/corvane"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    // The expected settings path labels any failure, so the failing case can be told apart.
    SCOPED_TRACE(c.settings);
    auto settings = SettingsPath();
    auto session = SessionPath();
    auto state = StateDir();
    // ASSERT stops this case before an empty result is dereferenced below.
    ASSERT_TRUE(settings && session && state);
    EXPECT_EQ(*settings, c.settings);
    EXPECT_EQ(*session, c.session);
    EXPECT_EQ(*state, c.state);
    // ConfigDir must equal the settings path with its last component cut off, e.g.
    // /tmp/x/corvane/settings.json gives /tmp/x/corvane.
    EXPECT_EQ(*ConfigDir(), c.settings.substr(0, c.settings.rfind('/')));
  }
}

// With HOME empty and no XDG variable, all four functions fail with the same message. With only
// XDG_CONFIG_HOME set, the settings path resolves, while StateDir still needs HOME because
// XDG_STATE_HOME is unset.
TEST(Locations, MissingHomeFailsOnlyWhereNoXdgVariableHelps) {
  {
    ScopedEnv env({{"XDG_CONFIG_HOME", kUnset}, {"XDG_STATE_HOME", kUnset}, {"HOME", ""}});
    // The braced list calls each function once, and the loop checks every result.
    for (const auto& result : {ConfigDir(), StateDir(), SettingsPath(), SessionPath()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "$HOME is not defined");
    }
  }
  {
    ScopedEnv env({{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", kUnset}, {"HOME", kUnset}});
    EXPECT_TRUE(SettingsPath());
    ASSERT_FALSE(StateDir());
    EXPECT_EQ(StateDir().error().message(), "$HOME is not defined");
  }
}

// HasSingboxTemplateFiles needs config.json, geoip_cn.srs and geosite_cn.srs to exist as files or
// as links that resolve to files. A directory or a dangling link with that name does not count.
TEST(EngineFiles, PresenceFollowsLinksAndIgnoresDirectories) {
  Sandbox box;
  const std::string dir = box.Path("engine");
  testsupport::WriteFile(dir + "/config.json", "{}");
  testsupport::WriteFile(dir + "/geoip_cn.srs", "");
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/geosite_cn.srs"));  // a directory
  EXPECT_FALSE(HasSingboxTemplateFiles(dir));

  std::filesystem::remove(dir + "/geosite_cn.srs");
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), (dir + "/geosite_cn.srs").c_str()), 0);
  // FileExists follows the link, so a link to a missing target reads as absent.
  EXPECT_FALSE(files::FileExists(dir + "/geosite_cn.srs"));  // dangling link
  EXPECT_FALSE(HasSingboxTemplateFiles(dir));

  testsupport::WriteFile(dir + "/missing", "");  // the link now resolves
  EXPECT_TRUE(files::FileExists(dir + "/geosite_cn.srs"));
  EXPECT_TRUE(HasSingboxTemplateFiles(dir));
  // Runtime files need the sing-box file on top of the templates, so the templates alone are not
  // enough.
  EXPECT_FALSE(HasSingboxRuntimeFiles(dir));

  testsupport::WriteFile(dir + "/sing-box", "", 0644);  // runnable or not is not examined here
  EXPECT_TRUE(HasSingboxRuntimeFiles(dir));
  // A directory, and a path that goes through a regular file, both read as absent.
  EXPECT_FALSE(files::FileExists(dir));
  EXPECT_FALSE(files::FileExists(dir + "/config.json/x"));
}

// CORVANE_SINGBOX_DIR is put first exactly as given, without cleaning, which makes four
// candidates; an empty value adds nothing and leaves the other three.
TEST(CandidateSingboxDirs, EnvironmentValueComesFirstUnchanged) {
  {
    ScopedEnv env({{"CORVANE_SINGBOX_DIR", "rel//engine/"}});
    auto candidates = CandidateSingboxDirs();
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0], "rel//engine/");
  }
  ScopedEnv env({{"CORVANE_SINGBOX_DIR", ""}});
  EXPECT_EQ(CandidateSingboxDirs().size(), 3u);
}

// ---- The executable's own location ------------------------------------------------------------
//
// These cases copy this test binary somewhere else and run the copy's probe (below), which
// reports what the locations look like from inside a program at that place.

constexpr const char* kProbeOut = "CORVANE_TEST_PROBE_OUT";
// Names a path the probe waits on to disappear before it writes its report.
constexpr const char* kProbeWaitGone = "CORVANE_TEST_PROBE_WAIT_GONE";

// Skips unless started by ExecutableLocation. When the wait variable is set, it polls every 10 ms,
// up to 1000 times (about 10 s), until that path is gone. This lets the deleted-executable case
// remove the file before the location is read.
TEST(ExecutableProbe, Report) {
  const char* out = std::getenv(kProbeOut);
  if (out == nullptr) GTEST_SKIP() << "runs only when started by the location tests below";
  if (const char* gone = std::getenv(kProbeWaitGone)) {
    for (int i = 0; i < 1000 && testsupport::Exists(gone); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Writes exe= with the executable path (or ? when none is available), then one candidate= line
  // per directory in order, then chosen=.
  std::ofstream report(out);
  report << "exe=" << process::ExecutablePath().value_or("?") << "\n";
  for (const std::string& dir : CandidateSingboxDirs()) report << "candidate=" << dir << "\n";
  report << "chosen=" << SingboxDir() << "\n";
}

struct ProbeReport {
  std::string exe;
  std::vector<std::string> candidates;
  std::string chosen;
};

// Matches lines by prefix. Each substr length equals its prefix length, e.g. "exe=" is 4
// characters. Unknown lines are ignored, and a repeated exe or chosen line keeps the last value.
ProbeReport ParseReport(const std::string& text) {
  ProbeReport r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("exe=")) r.exe = line.substr(4);
    if (line.starts_with("candidate=")) r.candidates.push_back(line.substr(10));
    if (line.starts_with("chosen=")) r.chosen = line.substr(7);
  }
  return r;
}

// Each test gets a sandbox with app/bin/probe, a copy of this test binary, and a separate working
// directory named work, so the executable's directory and the working directory differ.
class ExecutableLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(cwd_);
    // On Linux /proc/self/exe is the running test binary, so the copy contains the probe test.
    std::filesystem::copy_file("/proc/self/exe", probe_);
    // The mode 0755 lets the copy be started as a program.
    std::filesystem::permissions(probe_, std::filesystem::perms(0755));
  }

  static void AddTemplates(const std::string& dir) {
    for (const char* name : {"config.json", "geoip_cn.srs", "geosite_cn.srs"}) {
      testsupport::WriteFile(dir + "/" + name, "");
    }
  }

  // env is taken by value, so the report path can be added without touching the caller's map. The
  // exit code is checked with EXPECT, so parsing still runs and a missing report shows up as empty
  // fields.
  ProbeReport RunProbe(const std::string& program, std::map<std::string, std::string> env = {}) {
    env[kProbeOut] = box_.Path("report");
    auto r = testsupport::Run(program, {"--gtest_filter=ExecutableProbe.Report"},
                              {.env = env, .cwd = cwd_});
    EXPECT_EQ(r.exit_code, 0) << r;
    return ParseReport(testsupport::ReadFile(box_.Path("report")));
  }

  Sandbox box_;
  const std::string bin_ = box_.Path("app/bin");
  const std::string probe_ = bin_ + "/probe";
  const std::string cwd_ = box_.Path("work");
};

// Candidate order is the environment value, bin/singbox, bin, then work/singbox. The partial
// directory is passed over, and bin/singbox wins over bin even though both have templates.
TEST_F(ExecutableLocation, CandidatesInOrderAndTheSubdirectoryWins) {
  AddTemplates(bin_);
  AddTemplates(bin_ + "/singbox");
  AddTemplates(cwd_ + "/singbox");
  // Lacks one template file, so it is listed but passed over.
  testsupport::WriteFile(box_.Path("partial/config.json"), "");
  testsupport::WriteFile(box_.Path("partial/geoip_cn.srs"), "");

  ProbeReport r = RunProbe(probe_, {{"CORVANE_SINGBOX_DIR", box_.Path("partial")}});
  EXPECT_EQ(r.exe, probe_);
  EXPECT_EQ(r.candidates, (std::vector<std::string>{box_.Path("partial"), bin_ + "/singbox", bin_,
                                                    cwd_ + "/singbox"}));
  EXPECT_EQ(r.chosen, bin_ + "/singbox");
}

// With no bin/singbox, bin itself is chosen ahead of work/singbox, which shows that the templates
// alone qualify a directory.
TEST_F(ExecutableLocation, ExecutableDirectoryWithTemplatesButNoEngineIsChosen) {
  AddTemplates(bin_);
  AddTemplates(cwd_ + "/singbox");
  EXPECT_EQ(RunProbe(probe_).chosen, bin_);
}

TEST_F(ExecutableLocation, WorkingDirectoryIsTheLastCandidate) {
  AddTemplates(cwd_ + "/singbox");
  EXPECT_EQ(RunProbe(probe_).chosen, cwd_ + "/singbox");
}

// When no candidate has the template files, the choice falls back to bin/singbox even though that
// directory does not exist.
TEST_F(ExecutableLocation, NoQualifyingCandidateFallsBackToTheExecutableSubdirectory) {
  ProbeReport r = RunProbe(probe_, {{"CORVANE_SINGBOX_DIR", box_.Path("nothing")}});
  EXPECT_EQ(r.candidates.size(), 4u);
  EXPECT_EQ(r.chosen, bin_ + "/singbox");
}

// Starting through a symlink still reports the target's path, so the candidates come from the real
// bin directory.
TEST_F(ExecutableLocation, SymbolicLinkUsedToStartIsResolved) {
  AddTemplates(bin_ + "/singbox");
  const std::string link = box_.Path("link-to-probe");
  ASSERT_EQ(::symlink(probe_.c_str(), link.c_str()), 0);
  ProbeReport r = RunProbe(link);
  EXPECT_EQ(r.exe, probe_);
  EXPECT_EQ(r.chosen, bin_ + "/singbox");
}

// The probe reads its own location only after its file is deleted, and the report must still name
// probe_ exactly.
TEST_F(ExecutableLocation, DeletedExecutableReportsItsOriginalPath) {
  auto process = testsupport::BackgroundProcess::Start(
      probe_, {"--gtest_filter=ExecutableProbe.Report"},
      {.env = {{kProbeOut, box_.Path("report")}, {kProbeWaitGone, probe_}}, .cwd = cwd_},
      box_.Path("stdout"), box_.Path("stderr"));
  ASSERT_GT(process.pid(), 0);
  // posix_spawn returns once the program is executing, so removing it now is safe.
  ASSERT_TRUE(std::filesystem::remove(probe_));
  // The 30 s limit is well above the probe's own wait of about 10 s.
  ASSERT_TRUE(process.WaitForExit(std::chrono::seconds(30)));
  EXPECT_EQ(ParseReport(testsupport::ReadFile(box_.Path("report"))).exe, probe_);
}

}  // namespace
}  // namespace corvane::paths
