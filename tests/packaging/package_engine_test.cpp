// scripts/package-engine: assembling an engine directory from the user's files, its checks, and
// that a failure leaves nothing half-assembled behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::packaging_test {
namespace {

// This is the script under test, run directly with the arguments that Assemble builds.
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/scripts/package-engine";
// An assembled directory's config.json must equal this file byte for byte.
const std::string kTemplate = std::string(CORVANE_SOURCE_DIR) + "/packaging/singbox/config.json";

// An engine that lists a check command in its help; its check passes only when the rule sets
// and the template are beside it, and fails with an engine-like message while the file @FAIL@
// exists.
constexpr const char* kCheckingEngine = R"sh(#!/bin/sh
case $1 in
  help) printf 'Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check       Check configuration\n  run         Run service\n' ;;
  check)
    [ "$2" = -c ] && [ -f "$3" ] && [ -f geoip_cn.srs ] && [ -f geosite_cn.srs ] || { echo "FATAL: files missing"; exit 1; }
    if [ -f '@FAIL@' ]; then echo "FATAL: decode config: unknown field"; exit 1; fi ;;
  *) exit 2 ;;
esac
)sh";

// Each test gets a fresh sandbox holding a checking engine and two rule sets under in/. The engine
// directory dir_ does not exist until a test or the script creates it.
class PackageEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string engine = kCheckingEngine;
    // "@FAIL@" is six characters long. Replacing it with the sandbox's fail-check path lets a test
    // make the engine's check fail just by creating that file.
    engine.replace(engine.find("@FAIL@"), 6, box_.Path("fail-check"));
    testsupport::WriteFile(box_.Path("in/sing-box"), engine, 0755);
    testsupport::WriteFile(box_.Path("in/geoip_cn.srs"), "ip rules");
    testsupport::WriteFile(box_.Path("in/geosite_cn.srs"), "site rules");
  }

  // The arguments are "--dir", dir_, then the inputs in the given order. When `user` is set, the
  // script runs as that user.
  testsupport::RunResult Assemble(const std::vector<std::string>& inputs,
                                  std::optional<testsupport::RunAs> user = std::nullopt) {
    std::vector<std::string> args = {"--dir", dir_};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return testsupport::Run(kScript, args, {.run_as = user});
  }

  // The order is engine, geoip, then geosite. The script rejects the two rule sets when swapped.
  std::vector<std::string> Inputs() const {
    return {box_.Path("in/sing-box"), box_.Path("in/geoip_cn.srs"), box_.Path("in/geosite_cn.srs")};
  }

  // The names in the engine directory, sorted; empty when it does not exist.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // When the directory is missing, opendir fails and the listing stays empty. readdir returns
    // names in no fixed order, so the names are sorted.
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::Sandbox box_;
  // This member must stay declared after box_, because its initializer calls box_.Path.
  std::string dir_ = box_.Path("engine");
};

// The engine keeps mode 0755 and the rule sets get 0644. The output names the directory three
// times, including in the environment variable and the install-cap command.
TEST_F(PackageEngineTest, AssemblesCheckedDirectoryAndNamesTheCapabilityStep) {
  const auto r = Assemble(Inputs());
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(Listing(), (std::vector<std::string>{"config.json", "geoip_cn.srs", "geosite_cn.srs",
                                                 "sing-box"}));
  EXPECT_EQ(testsupport::FileMode(dir_ + "/sing-box"), 0755);
  EXPECT_EQ(testsupport::FileMode(dir_ + "/geoip_cn.srs"), 0644);
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/geosite_cn.srs"), "site rules");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/config.json"), testsupport::ReadFile(kTemplate));
  EXPECT_EQ(r.out, "sing-box 配置检查通过\n引擎目录已就绪：" + dir_ +
                       "\n使用此目录：export CORVANE_SINGBOX_DIR=" + dir_ +
                       "\nTUN 模式需要 CAP_NET_ADMIN，请运行：CORVANE_SINGBOX_DIR=" + dir_ +
                       " corvane install-cap --apply\n");
}

// CORVANE_FAKE_ENGINE lists no check command. The script reports that it skipped the check and
// still assembles all four files.
TEST_F(PackageEngineTest, SkipsTheCheckForAnEngineWithoutOne) {
  const auto r =
      Assemble({CORVANE_FAKE_ENGINE, box_.Path("in/geoip_cn.srs"), box_.Path("in/geosite_cn.srs")});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("此 sing-box 不提供配置检查命令，已跳过\n")) << r;
  EXPECT_EQ(Listing().size(), 4u);
}

// The cases run one after another against the same dir_. Each one therefore also confirms that no
// earlier case left the directory behind.
TEST_F(PackageEngineTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    std::string error;  // in standard error
  };
  const std::string in = box_.Path("in");
  // A non-executable file and a directory both end in the same "not executable" message.
  testsupport::WriteFile(in + "/not-executable", "x", 0644);
  ::mkdir((in + "/dir").c_str(), 0755);
  const std::vector<Case> cases = {
      {"missing engine",
       {in + "/nope", in + "/geoip_cn.srs", in + "/geosite_cn.srs"},
       "package-engine: 未找到 sing-box：" + in + "/nope"},
      {"engine not executable",
       {in + "/not-executable", in + "/geoip_cn.srs", in + "/geosite_cn.srs"},
       "package-engine: sing-box 不是可执行文件："},
      {"engine is a directory",
       {in + "/dir", in + "/geoip_cn.srs", in + "/geosite_cn.srs"},
       "package-engine: sing-box 不是可执行文件："},
      {"missing rule set",
       {in + "/sing-box", in + "/geoip_cn.srs", in + "/missing/geosite_cn.srs"},
       "package-engine: 未找到规则集：" + in + "/missing/geosite_cn.srs"},
      {"rule sets swapped",
       {in + "/sing-box", in + "/geosite_cn.srs", in + "/geoip_cn.srs"},
       "package-engine: 第二个参数应是 geoip_cn.srs："},
      {"too few arguments", {in + "/sing-box"}, "  --dir <目录>"},
  };
  for (const Case& c : cases) {
    const auto r = Assemble(c.inputs);
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r;
    EXPECT_TRUE(Listing().empty()) << c.name;
  }

  // The engine's own check fails: its output is shown and the new directory is removed.
  testsupport::WriteFile(box_.Path("fail-check"), "");
  const auto r = Assemble(Inputs());
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(
      r.err.find("FATAL: decode config: unknown field\npackage-engine: sing-box 配置检查未通过\n"),
      std::string::npos)
      << r;
  EXPECT_FALSE(testsupport::Exists(dir_));
}

// The template and engine already in the directory must survive a failed run unchanged. No rule
// sets may be added to them.
TEST_F(PackageEngineTest, KeepsAnExistingDirectoryAsItWasOnFailure) {
  // The template already there is used, and checked: one with a controller secret is refused.
  testsupport::WriteFile(
      dir_ + "/config.json",
      R"({"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1"}],
  "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"}],
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:39090", "secret": "s"}},
  "route": {"rule_set": [{"path": "geoip_cn.srs"}, {"path": "geosite_cn.srs"}]}})");
  testsupport::WriteFile(dir_ + "/sing-box", "old engine", 0755);
  auto r = Assemble(Inputs());
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(r.err.find("sing-box 配置模板的控制接口不能设置 secret\n"), std::string::npos) << r;
  EXPECT_EQ(Listing(), (std::vector<std::string>{"config.json", "sing-box"}));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/sing-box"), "old engine");

  // A directory the user cannot write.
  testsupport::WriteFile(dir_ + "/config.json", testsupport::ReadFile(kTemplate));
  box_.GiveTo(testsupport::kNobody);
  // Ownership of dir_ moves to uid 0 and gid 0 while the rest of the sandbox belongs to kNobody.
  // The script then runs as kNobody, which cannot write dir_. The chown must succeed, so this test
  // needs the privilege to change ownership.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  r = Assemble(Inputs(), testsupport::kNobody);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(r.err.find("无法写入引擎目录：" + dir_ + "\n"), std::string::npos) << r;
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/sing-box"), "old engine");
}

}  // namespace
}  // namespace corvane::packaging_test
