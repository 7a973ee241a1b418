// The configuration directory on a file system that is full or read-only: route-mode fails with
// a clear message and status 1, and the settings written before stay whole. Each case runs in a
// mount namespace of its own (root only), with a small tmpfs as XDG_CONFIG_HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  const char* name;
  // Shell commands that take the mounted tmpfs at "$mnt" out of service for writing.
  const char* break_it;
  const char* message;  // a part of the error line
};

class StorageFaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(StorageFaultTest, RouteModeFailsAndKeepsTheSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const Case& c = GetParam();
  testsupport::Sandbox box;
  // The settings are written once on a healthy file system, then the file system breaks and a
  // second change is refused; the settings file is printed last, between markers.
  const std::string script = std::string(R"(set -u
mnt=$1 corvane=$2
mkdir -p "$mnt" && mount -t tmpfs -o size=256k,mode=0755 tmpfs "$mnt" || exit 90
XDG_CONFIG_HOME=$mnt "$corvane" route-mode global >/dev/null || exit 91
)") + c.break_it + R"(
XDG_CONFIG_HOME=$mnt "$corvane" route-mode rule
echo "status=$?"
echo "--settings--"
cat "$mnt/corvane/settings.json"
)";
  auto env = box.Env();
  const auto r = testsupport::Run("/usr/bin/unshare",
                                  {"-m", "--propagation", "private", "/bin/bash", "-c", script,
                                   "fault", box.config_home(), CORVANE_BINARY},
                                  {.env = env});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("status=1\n")) << r;
  EXPECT_THAT(r.err, HasSubstr(c.message)) << r;
  const auto settings = r.out.substr(r.out.find("--settings--\n") + 13);
  EXPECT_THAT(settings, AllOf(HasSubstr(R"("global")"), Not(HasSubstr(R"("rule")")))) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StorageFaultTest,
    ::testing::Values(
        Case{
            "full",
            R"(i=0; while [ $i -lt 1000 ] && head -c 4096 /dev/zero >>"$mnt/filler" 2>/dev/null; do i=$((i+1)); done
               : >"$mnt/corvane/x" 2>/dev/null; for j in $(seq 200); do : >"$mnt/f$j" 2>/dev/null || break; done)",
            "no space left on device"},
        Case{"read_only", R"(mount -o remount,ro "$mnt" || exit 92)", "read-only file system"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
