// The password, the session token and the controller secret never leave their place: signed in
// with marked values through the command line and through the console, the usual commands and
// requests are run, and every output, reply, argument list, log and file is searched for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "support/vpn_sandbox.h"

namespace corvane {
namespace {

using testsupport::HttpReply;
using testsupport::ReadFile;
using testsupport::RunResult;

constexpr const char* kPassword = "PW-MARK-7f3a";
constexpr const char* kToken = "TOK-MARK-91c2";

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SecretsTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    // The stand-in's request record would hold the controller secret this test searches for.
    extra_env_["FAKE_ENGINE_RECORD"] = "";
    account_.Answer("PUT", "/user/login", 200,
                    std::string(R"({"code":200,"data":{"token":")") + kToken +
                        R"(","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})");
    account_.Answer("GET", "/node/list/v2", 200,
                    R"({"code":200,"data":{"items":[{"id":7,"name":"Tokyo","is_free":"0"}]}})");
    account_.Answer(
        "POST", "/node/vip-connection-info/v2", 200,
        R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"direct","tag":"proxy"}}})");
  }

  void TearDown() override {
    (void)Corvane({"stop"});
    (void)Corvane({"web", "stop"});
    VpnTest::TearDown();
  }

  // Runs a command and keeps both of its streams for the search.
  RunResult Corvane(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt) {
    RunResult r = testsupport::RunCorvane(args, {.env = Env(), .stdin_text = stdin_text});
    Keep("corvane " + args[0] + " (stdout)", r.out);
    Keep("corvane " + args[0] + " (stderr)", r.err);
    return r;
  }

  HttpReply Call(const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt) {
    HttpReply reply = testsupport::HttpExchange(
        console_port_, {.method = method, .target = target, .body = std::move(body)});
    std::string whole;
    for (const auto& [name, value] : reply.headers) whole += name + ": " + value + "\n";
    Keep(method + " " + target, whole + reply.body);
    return reply;
  }

  // The argument list of `pid`, kept while the process runs.
  void KeepArguments(const std::string& what, pid_t pid) {
    Keep(what + " arguments", Slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  }

  void Keep(std::string what, std::string text) {
    seen_.emplace_back(std::move(what), std::move(text));
  }

  int console_port_ = 0;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(SecretsTest, MarkedCredentialsAppearNowhereButTheSessionFile) {
  ASSERT_EQ(Corvane({"login", "--email", "a@b.c"}, std::string(kPassword) + "\n").exit_code, 0);
  // The marks are real: the service got the password, and the token is what the program keeps.
  ASSERT_THAT(account_.Requests().back().body, ::testing::HasSubstr(kPassword));
  ASSERT_THAT(ReadFile(box_.session_path()), ::testing::HasSubstr(kToken));

  EXPECT_EQ(Corvane({"nodes"}).exit_code, 0);
  EXPECT_EQ(Corvane({"select", "7"}).exit_code, 0);
  RunResult started = Corvane({"start"});
  ASSERT_EQ(started.exit_code, 0) << started;
  EXPECT_THAT(account_.Requests().back().Header("Authorization").value_or(""),
              ::testing::HasSubstr(kToken));
  auto state = json::Parse(ReadFile(box_.state_dir() + "/vpn-state.json"));
  ASSERT_TRUE(state.has_value());
  KeepArguments("engine", static_cast<pid_t>(std::stoll(state->Find("pid")->number_literal())));
  EXPECT_EQ(Corvane({"status"}).exit_code, 0);
  EXPECT_EQ(Corvane({"route-mode", "rule"}).exit_code, 0);
  EXPECT_EQ(Corvane({"stop"}).exit_code, 0);
  // A refused login and an expired session say so without repeating what was sent.
  account_.Answer("PUT", "/user/login", 200, R"({"code":400,"msg":"密码错误"})");
  EXPECT_EQ(Corvane({"login", "--email", "a@b.c"}, std::string(kPassword) + "\n").exit_code, 1);

  // The console in the background, driven like the page drives it.
  console_port_ = testsupport::FreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(console_port_);
  ASSERT_EQ(Corvane({"web", "start", "--listen", listen}).exit_code, 0);
  KeepArguments("console", std::stoi(ReadFile(box_.state_dir() + "/web.pid")));
  account_.Answer("PUT", "/user/login", 200,
                  std::string(R"({"code":200,"data":{"token":")") + kToken +
                      R"(","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})");
  EXPECT_EQ(Call("POST", "/api/login",
                 std::string(R"({"email":"a@b.c","password":")") + kPassword + R"("})")
                .status,
            200);
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  EXPECT_EQ(Call("GET", "/api/nodes").status, 200);
  EXPECT_EQ(Call("POST", "/api/start", "{}").status, 200);
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  EXPECT_EQ(Call("POST", "/api/route-mode", R"({"mode":"global"})").status, 200);
  EXPECT_EQ(Call("GET", "/api/logs").status, 200);
  EXPECT_EQ(Call("POST", "/api/stop", "{}").status, 200);
  EXPECT_EQ(Corvane({"web", "status"}).exit_code, 0);
  EXPECT_EQ(Corvane({"web", "stop"}).exit_code, 0);

  // The controller secret of the last start is searched for too.
  auto runtime = json::Parse(ReadFile(box_.state_dir() + "/singbox.runtime.json"));
  ASSERT_TRUE(runtime.has_value());
  const std::string secret =
      runtime->Find("experimental")->Find("clash_api")->Find("secret")->as_string();
  ASSERT_FALSE(secret.empty());

  const std::string session = box_.session_path();
  const std::string runtime_path = box_.state_dir() + "/singbox.runtime.json";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box_.root())) {
    if (!entry.is_regular_file() || entry.path() == session) continue;
    std::string content = Slurp(entry.path());
    // The runtime configuration is where the secret belongs.
    if (entry.path() == runtime_path) {
      content.erase(content.find(secret), secret.size());
    }
    Keep(entry.path().string(), std::move(content));
  }
  EXPECT_GT(seen_.size(), 20u);
  for (const auto& [what, text] : seen_) {
    for (const std::string& mark : {std::string(kPassword), std::string(kToken), secret}) {
      EXPECT_EQ(text.find(mark), std::string::npos) << mark << " shows in " << what;
    }
  }
}

}  // namespace
}  // namespace corvane
