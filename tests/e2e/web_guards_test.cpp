// Guards around the console, through the real binary: two starts at the same moment, a web.pid
// that now names a process other than the console, and a console that outlasts its
// descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;

class WebGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::BecomeChildSubreaper(); }
  void TearDown() override {
    for (pid_t pid : Consoles()) testsupport::KillAndReap(pid);
    testsupport::ReapExitedChildren();
  }

  RunResult Corvane(const std::vector<std::string>& args) {
    return testsupport::RunCorvane(args, {.env = box_.Env()});
  }
  std::string PidFile() const { return box_.state_dir() + "/web.pid"; }
  std::string AddrFile() const { return box_.state_dir() + "/web.addr"; }

  // Every live console serving from this sandbox: the program run as `web` with this sandbox's
  // HOME in its environment.
  std::vector<pid_t> Consoles() const {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) != CORVANE_BINARY || ec) {
        continue;
      }
      // Read quietly: a process may end while the listing is walked.
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      const std::string environ((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
      if (environ.find("HOME=" + box_.home() + '\0') != std::string::npos) {
        pids.push_back(std::stoi(entry.path().filename()));
      }
    }
    return pids;
  }

  testsupport::Sandbox box_;
};

TEST_F(WebGuardsTest, TwoStartsAtOnceStartOneConsole) {
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  RunResult results[2];
  std::thread first([&] { results[0] = Corvane({"web", "start", "--listen", listen}); });
  std::thread second([&] { results[1] = Corvane({"web", "start", "--listen", listen}); });
  first.join();
  second.join();

  ASSERT_EQ(results[0].exit_code, 0) << results[0];
  ASSERT_EQ(results[1].exit_code, 0) << results[1];
  const std::vector<pid_t> consoles = Consoles();
  ASSERT_EQ(consoles.size(), 1u);
  const std::string pid = std::to_string(consoles[0]);
  EXPECT_EQ(ReadFile(PidFile()), pid + "\n");
  const std::string started = "Web UI 已后台启动，PID：" + pid + "，地址：http://" + listen + "\n";
  const std::string running = "Web UI 已在运行，PID：" + pid + "，地址：http://" + listen + "\n";
  const bool first_won = results[0].out.starts_with(started);
  EXPECT_THAT(results[first_won ? 0 : 1].out, ::testing::StartsWith(started));
  EXPECT_EQ(results[first_won ? 1 : 0].out, running);
  EXPECT_EQ(testsupport::FileMode(box_.state_dir() + "/web.lock"), 0644);
  EXPECT_EQ(Corvane({"web", "stop"}).out, "Web UI 已停止。\n");
}

TEST_F(WebGuardsTest, AWebPidOfAnUnrelatedProcessIsNotTheConsole) {
  auto unrelated = testsupport::BackgroundProcess::Start(
      "/bin/sleep", {"60"}, {}, box_.Path("sleep.out"), box_.Path("sleep.err"));
  std::this_thread::sleep_for(100ms);
  WriteFile(PidFile(), std::to_string(unrelated.pid()) + "\n");
  WriteFile(AddrFile(), "127.0.0.1:32080\n");
  RunResult status = Corvane({"web", "status"});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_THAT(status.out, ::testing::StartsWith("Web UI 状态：未运行\n"));

  RunResult stop = Corvane({"web", "stop"});
  EXPECT_EQ(stop.out, "Web UI 未运行。\n") << stop;
  EXPECT_FALSE(Exists(PidFile()));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(unrelated.Running()) << "stop signalled a process that is not the console";
}

// Under a limit of 64 descriptors, far more idle clients than the console can hold: it closes
// the longest idle to admit each newcomer, and still answers.
TEST_F(WebGuardsTest, ConsoleUnderALowDescriptorLimitKeepsAnswering) {
  const int port = testsupport::FreeLoopbackPort();
  auto console = testsupport::BackgroundProcess::Start(
      "/usr/bin/prlimit",
      {"--nofile=64:64", "--", CORVANE_BINARY, "web", "--listen",
       "127.0.0.1:" + std::to_string(port)},
      {.env = box_.Env()}, box_.Path("console.out"), box_.Path("console.err"));
  ASSERT_TRUE(testsupport::WaitPortOpen(port, 10s)) << ReadFile(box_.Path("console.err"));
  std::vector<std::unique_ptr<testsupport::HttpConnection>> idle;
  for (int i = 0; i < 150; ++i) {
    idle.push_back(std::make_unique<testsupport::HttpConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 3 == 0) {  // a third have been served and wait for their next request
      ASSERT_TRUE(idle.back()->Send(testsupport::FormatRequest(port, {.target = "/api/status"},
                                                               /*close=*/false)));
      const auto reply = idle.back()->Read();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 200) << i << *reply;
    }
  }
  const auto reply = testsupport::HttpExchange(port, {.target = "/api/status"}, 20s);
  EXPECT_EQ(reply.status, 200) << reply;
  EXPECT_TRUE(console.Running()) << ReadFile(box_.Path("console.err"));
  EXPECT_EQ(ReadFile(box_.Path("console.err")), "");
  console.Stop();
}

}  // namespace
}  // namespace corvane
