// An engine started through the console is the console's child: when it ends, for whatever
// reason, the console collects it instead of keeping a zombie around.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The session file the console reads at start; the fake account answers the connection-info
// request with kConnection.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"","is_vip":true,"mb":0})";
constexpr const char* kConnection =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"direct","tag":"proxy"}}})";

// The parent PID of `pid`, or -1 once /proc no longer knows it.
pid_t ParentOf(pid_t pid) {
  // A zombie keeps its /proc entry, so this goes on reporting the console as parent until the
  // console reaps it; only then does the read fail and -1 come back.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may itself hold spaces or ')', so fields are read after the
  // last ')': first the state letter, then the parent PID.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  // If the scan fails, ppid stays -1, the same answer as for a vanished process.
  std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

TEST(EngineReapingTest, AnEngineThatEndsIsCollectedByTheConsole) {
  testsupport::BecomeChildSubreaper();
  testsupport::Sandbox box;
  testsupport::FakeAccount account;
  account.Answer("POST", "/node/vip-connection-info/v2", 200, kConnection);
  testsupport::MakeEngineDir(box.Path("engine"));
  testsupport::WriteFile(box.session_path(), kSession, 0600);
  auto env = box.Env();
  env["CORVANE_API_BASE_URL"] = account.BaseURL();
  env["CORVANE_SINGBOX_DIR"] = box.Path("engine");
  const int port = testsupport::FreeLoopbackPort();
  auto console = testsupport::BackgroundProcess::Start(
      CORVANE_BINARY, {"web", "--listen", "127.0.0.1:" + std::to_string(port)}, {.env = env},
      box.Path("console.out"), box.Path("console.err"));
  // Up to 10 s for the console to start listening; on failure its stderr is shown.
  ASSERT_TRUE(testsupport::WaitPortOpen(port, 10s))
      << testsupport::ReadFile(box.Path("console.err"));

  auto started =
      testsupport::HttpExchange(port, {.method = "POST", .target = "/api/start", .body = "{}"});
  ASSERT_EQ(started.status, 200) << started;
  // The console records the engine it started in vpn-state.json, and its pid field names the
  // process to kill.
  auto state = json::Parse(testsupport::ReadFile(box.state_dir() + "/vpn-state.json"));
  ASSERT_TRUE(state.has_value());
  const pid_t engine = static_cast<pid_t>(std::stoll(state->Find("pid")->number_literal()));
  // The engine must be the console's direct child, or the console could never collect it and the
  // test would prove nothing.
  ASSERT_EQ(ParentOf(engine), console.pid());

  // Something outside the system ends the engine.
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  // Up to 40 polls 100 ms apart, about 4 s, for the engine's /proc entry to vanish, which happens
  // only once its parent has reaped it.
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = ParentOf(engine) == -1;
  }
  EXPECT_TRUE(gone) << "the ended engine lingers as a zombie of the console";

  auto status = testsupport::HttpExchange(port, {.target = "/api/status"});
  EXPECT_EQ(status.status, 200) << status;
  // Beyond reaping, the console must notice that the engine ended and report it as not running.
  EXPECT_NE(status.body.find(R"("vpn":{"running":false})"), std::string::npos) << status;

  // Cleanup: if the console never reaped the engine, it is killed and reaped here, and any other
  // exited children of the test are collected.
  console.Stop();
  if (!gone) testsupport::KillAndReap(engine);
  testsupport::ReapExitedChildren();
}

}  // namespace
}  // namespace corvane
