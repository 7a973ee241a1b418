// `cmake --install` of this build into a staging directory: the layout, and the executable run
// through its link in the bin directory finding the engine directory beside the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::packaging_test {
namespace {

const std::string kPrefix = CORVANE_INSTALL_PREFIX;
const std::string kAppDir = CORVANE_INSTALL_APPDIR;

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Install, LaysOutTheApplicationDirectoryAndTheLink) {
  testsupport::Sandbox box;
  const std::string dest = box.Path("dest");
  const auto install =
      testsupport::Run("/usr/bin/cmake", {"--install", CORVANE_BUILD_DIR},
                       {.env = {{"DESTDIR", dest}}, .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(install.exit_code, 0) << install;

  struct Entry {
    std::string path;
    int mode;
  };
  const std::vector<Entry> files = {
      {kAppDir + "/corvane", 0755},
      {kAppDir + "/singbox/config.json", 0644},
      {kAppDir + "/singbox/README.md", 0644},
      {kPrefix + "/bin/corvane-package-engine", 0755},
      {kPrefix + "/share/bash-completion/completions/corvane", 0644},
      {kPrefix + "/share/zsh/vendor-completions/_corvane", 0644},
      {kPrefix + "/share/man/man1/corvane.1.gz", 0644},
      {kPrefix + "/lib/systemd/user/corvane-web.service", 0644},
  };
  for (const Entry& file : files) {
    EXPECT_EQ(testsupport::FileMode(dest + file.path), file.mode) << file.path;
  }
  const std::string link = dest + kPrefix + "/bin/corvane";
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Relative, so the staged tree works where it is and the packaged one where it lands.
  EXPECT_FALSE(LinkTarget(link).starts_with("/")) << LinkTarget(link);

  // The user unit runs the console in the foreground through the link.
  EXPECT_NE(testsupport::ReadFile(dest + kPrefix + "/lib/systemd/user/corvane-web.service")
                .find("\nExecStart=" + kPrefix + "/bin/corvane web\n"),
            std::string::npos);

  // Run through the link from a directory whose own singbox/ holds a complete engine directory:
  // the link's target directory wins once its engine directory holds the template files.
  const std::string cwd = box.Path("work");
  testsupport::MakeEngineDir(cwd + "/singbox");
  auto env = box.Env();
  auto installCap = [&] {
    return testsupport::Run(link, {"install-cap"}, {.env = env, .cwd = cwd});
  };
  auto r = installCap();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("sing-box: " + cwd + "/singbox/sing-box\n")) << r;

  const std::string engine_dir = dest + kAppDir + "/singbox";
  testsupport::WriteFile(box.Path("rules/geoip_cn.srs"), "");
  testsupport::WriteFile(box.Path("rules/geosite_cn.srs"), "");
  const auto assemble =
      testsupport::Run(dest + kPrefix + "/bin/corvane-package-engine",
                       {"--dir", engine_dir, CORVANE_FAKE_ENGINE, box.Path("rules/geoip_cn.srs"),
                        box.Path("rules/geosite_cn.srs")});
  ASSERT_EQ(assemble.exit_code, 0) << assemble;

  r = installCap();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("sing-box: " + engine_dir + "/sing-box\n")) << r;
}

}  // namespace
}  // namespace corvane::packaging_test
