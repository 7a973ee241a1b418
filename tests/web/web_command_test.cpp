// corvane web in the foreground: its usage text, its refusals, and the address line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using std::chrono::seconds;
using testsupport::ReadFile;
using testsupport::RunCorvane;

// Goes to stdout with exit 0 for the help forms the command handles itself: help, -h and --help,
// even with extra arguments after -h.
constexpr const char* kWebUsage =
    "Corvane Web UI\n"
    "\n"
    "Usage:\n"
    "  corvane web [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web start [--lan] [--listen 127.0.0.1:32080]\n"
    "  corvane web stop\n"
    "  corvane web status\n"
    "  corvane web restart [--lan] [--listen 127.0.0.1:32080]\n"
    "\n";
// Goes to stderr with exit 1 when flag parsing rejects the input: -help, -h after another flag, or
// an unknown flag. In the last case the complaint appears both before and after this listing.
constexpr const char* kListing =
    "Usage of web:\n"
    "  -lan\n"
    "    \t允许局域网访问\n"
    "  -listen string\n"
    "    \t监听地址 (default \"127.0.0.1:32080\")\n";
constexpr const char* kLoopbackOnly =
    "Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan\n";

TEST(WebCommandTest, UsageAndRefusals) {
  testsupport::Sandbox box;
  // Each case runs the binary in the same sandbox with a 10 s limit and compares the exit code,
  // stdout and stderr exactly. Subcommand names are matched case-sensitively, and an empty one is
  // still reported.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"web", "help"}, 0, kWebUsage, ""},
      {{"web", "-h", "ignored"}, 0, kWebUsage, ""},
      {{"web", "--help"}, 0, kWebUsage, ""},
      {{"web", "-help"}, 1, "", std::string(kListing) + "flag: help requested\n"},
      {{"web", "--lan", "-h"}, 1, "", std::string(kListing) + "flag: help requested\n"},
      {{"web", "--port", "1"},
       1,
       "",
       "flag provided but not defined: -port\n" + std::string(kListing) +
           "flag provided but not defined: -port\n"},
      {{"web", "foo"}, 1, "", "未知 web 命令：foo\n运行 corvane web help 查看用法。\n"},
      {{"web", "Start"}, 1, "", "未知 web 命令：Start\n运行 corvane web help 查看用法。\n"},
      {{"web", ""}, 1, "", "未知 web 命令：\n运行 corvane web help 查看用法。\n"},
      // Refused addresses print nothing and open nothing.
      {{"web", "--listen", "0.0.0.0:32080"}, 1, "", kLoopbackOnly},
      {{"web", "--listen=192.168.1.5:32080"}, 1, "", kLoopbackOnly},
      {{"web", "--lan", "--listen", ":32080"}, 1, "", "监听地址缺少主机\n"},
      {{"web", "--listen", "127.0.0.1"},
       1,
       "",
       "监听地址格式不正确，请使用 127.0.0.1:32080：address 127.0.0.1: missing port in address\n"},
      // Validation passes; opening the listener does not, after the address line.
      {{"web", "--listen", "127.0.0.1:99999"},
       1,
       "",
       "listen tcp 127.0.0.1:99999: address 99999: invalid port\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty or spaced arguments visible in failure output; for example the empty
    // subcommand shows as [web][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    const auto r = RunCorvane(c.args, {.env = box.Env(), .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.exit_code, c.exit_code) << shown << r;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// Runs corvane web with `args` in the background until the test ends.
class ForegroundConsole {
 public:
  // stdout and stderr go to files in the sandbox so Out and Err can be read while the process
  // runs. box must outlive this object because only a reference is kept.
  ForegroundConsole(const testsupport::Sandbox& box, std::vector<std::string> args)
      : box_(box),
        process_(testsupport::BackgroundProcess::Start(CORVANE_BINARY, args, {.env = box.Env()},
                                                       box.Path("web.out"), box.Path("web.err"))) {}
  // Stops the process when the test's scope ends, before the sandbox it writes into is destroyed.
  ~ForegroundConsole() { process_.Stop(); }
  std::string Out() const { return ReadFile(box_.Path("web.out")); }
  std::string Err() const { return ReadFile(box_.Path("web.err")); }
  bool Running() { return process_.Running(); }

 private:
  const testsupport::Sandbox& box_;
  testsupport::BackgroundProcess process_;
};

// The address line repeats the host exactly as typed, uppercase kept, and the console serves
// /api/status with 200.
TEST(WebCommandTest, ServesOnTheAddressAsTyped) {
  testsupport::Sandbox box;
  const int port = testsupport::FreeLoopbackPort();
  ForegroundConsole console(box, {"web", "--listen", "LOCALHOST:" + std::to_string(port)});
  // If the port never opens, the console's stderr is shown with the failure.
  ASSERT_TRUE(testsupport::WaitPortOpen(port, seconds(10))) << console.Err();
  EXPECT_EQ(console.Out(), "Corvane Web UI: http://LOCALHOST:" + std::to_string(port) + "\n");
  EXPECT_EQ(testsupport::HttpExchange(port, {.target = "/api/status"}).status, 200);
  EXPECT_TRUE(console.Running());
}

TEST(WebCommandTest, LanConsoleListensOnEveryAddress) {
  testsupport::Sandbox box;
  const int port = testsupport::FreeLoopbackPort();
  const std::string listen = "0.0.0.0:" + std::to_string(port);
  ForegroundConsole console(box, {"web", "--lan", "--listen", listen});
  ASSERT_TRUE(testsupport::WaitPortOpen(port, seconds(10))) << console.Err();
  EXPECT_EQ(console.Out(), "Corvane Web UI: http://" + listen + "\n");
  // Reached through its loopback address, with the Host a LAN browser would send.
  const auto reply = testsupport::HttpExchange(
      port,
      {.target = "/api/status", .headers = {{"Host", "192.168.1.5:" + std::to_string(port)}}});
  EXPECT_EQ(reply.status, 200) << reply;
}

}  // namespace
}  // namespace corvane
