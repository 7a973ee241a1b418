// The account and node commands, run as the real binary against the fake account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "support/fake_account.h"
#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Exists;
using testsupport::FakeAccount;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

// The space and punctuation check that the password reaches the service unchanged and never
// appears in either output stream.
constexpr const char* kPassword = "Pa55 w0rd!";
// The fake service's login reply. The session file is expected to hold these data fields after the
// email.
constexpr const char* kLoginAnswer =
    R"({"code":200,"data":{"token":"tok-123","vip_end_time":"2030-01-01 08:00:00","is_vip":true,)"
    R"("mb":10.5},"msg":"ok"})";
// Written directly by SignIn so node tests skip login. Its token is expected back in the
// Authorization header.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-123","vip_end_time":"","is_vip":true,"mb":0})";
constexpr const char* kNotSignedIn = "请先登录：corvane login --email <email>\n";

// One FakeAccount serves the whole suite, while each test gets its own Sandbox. The request log
// keeps growing across tests, so SetUp records its length and NewRequests returns only requests
// made afterwards.
class AccountCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { account_ = std::make_unique<FakeAccount>(); }
  static void TearDownTestSuite() { account_.reset(); }

  void SetUp() override { requests_before_ = account_->Requests().size(); }

  // Runs the binary in the sandbox environment with the service base URL pointed at the fake
  // account.
  RunResult Corvane(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt) {
    auto env = box_.Env();
    env["CORVANE_API_BASE_URL"] = account_->BaseURL();
    return RunCorvane(args, {.env = env, .stdin_text = std::move(stdin_text)});
  }
  std::vector<testsupport::RecordedRequest> NewRequests() const {
    auto all = account_->Requests();
    // The cast gives the signed offset that iterator arithmetic needs.
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }
  // Uses mode 0600, the same mode login is expected to give the file.
  void SignIn() { WriteFile(box_.session_path(), kSession, 0600); }

  testsupport::Sandbox box_;
  size_t requests_before_ = 0;
  static std::unique_ptr<FakeAccount> account_;
};
std::unique_ptr<FakeAccount> AccountCommandsTest::account_;

TEST_F(AccountCommandsTest, LoginWithPipedPassword) {
  account_->Answer("PUT", "/user/login", 200, kLoginAnswer);
  // The email is trimmed, only the first line is the password with its CRLF dropped, and the
  // second line is ignored.
  auto r = Corvane({"login", "--email", " a@b.c "}, std::string(kPassword) + "\r\nignored\n");
  ASSERT_EQ(r.exit_code, 0) << r;
  // No line feed is written after a piped password, so the result follows the prompt.
  EXPECT_EQ(r.out, "Password: 登录成功：a@b.c\n");
  EXPECT_EQ(r.err, "");

  const auto requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, std::string(R"({"email":"a@b.c","password":")") + kPassword + "\"}");
  EXPECT_EQ(
      ReadFile(box_.session_path()),
      R"({"email":"a@b.c","token":"tok-123","vip_end_time":"2030-01-01 08:00:00","is_vip":true,"mb":10.5})");
  EXPECT_EQ(FileMode(box_.session_path()), 0600);
  EXPECT_EQ(FileMode(box_.config_dir()), 0755);
}

// One 401 reply serves every case, and only the last case reaches it. The prompt is printed even
// when the email is missing. An empty or whitespace-only password is rejected before any request.
TEST_F(AccountCommandsTest, LoginFailuresNeverShowThePassword) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  account_->Answer("PUT", "/user/login", 401, R"({"code":401,"msg":"密码错误"})");
  const std::vector<Case> cases = {
      {{"login"}, std::string(kPassword) + "\n", "请提供邮箱：corvane login --email <email>\n"},
      {{"login", "--email", "a@b.c"}, "", "请输入密码\n"},
      {{"login", "--email", "a@b.c"}, "  \n", "请输入密码\n"},
      {{"login", "--email=a@b.c"}, std::string(kPassword) + "\n", "密码错误\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Corvane(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.out, "Password: ");
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
  }
  EXPECT_EQ(NewRequests().size(), 1u);  // only the last case reached the service
  EXPECT_FALSE(Exists(box_.session_path()));
}

// Flag errors end the command before the prompt, so stdout stays empty. For an unknown flag the
// message appears before and after the listing.
TEST_F(AccountCommandsTest, LoginFlagErrorsAskForNoPassword) {
  auto help = Corvane({"login", "-h"}, std::string(kPassword) + "\n");
  EXPECT_EQ(help.exit_code, 1) << help;
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of login:\n  -email string\n    \t登录邮箱\n  -json\n    \t以 JSON 输出结果\n"
            "flag: help requested\n");

  auto unknown = Corvane({"login", "--user", "x"}, "");
  EXPECT_EQ(unknown.exit_code, 1) << unknown;
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(
      unknown.err,
      "flag provided but not defined: -user\nUsage of login:\n  -email string\n    \t登录邮箱\n"
      "  -json\n    \t以 JSON 输出结果\n"
      "flag provided but not defined: -user\n");
  EXPECT_THAT(NewRequests(), IsEmpty());
}

TEST_F(AccountCommandsTest, NodesPrintsAnAlignedTable) {
  SignIn();
  account_->Answer("GET", "/node/list/v2", 200,
                   R"({"code":200,"data":{"items":[{"id":7,"name":"A"},{"id":12,"name":"B"}]}})");
  // The extra arguments, -h included, are ignored. Widths count code points: the ID column is 2
  // wide plus two spaces.
  auto r = Corvane({"nodes", "extra", "-h"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "ID  名称\n7   A\n12  B\n");
  EXPECT_EQ(r.err, "");
  const auto requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-123");

  // The 7-digit ID widens the column to 7 plus two spaces, so "ID" gets seven spaces after it.
  // Spaces inside names are kept.
  account_->Answer(
      "GET", "/node/list/v2", 200,
      R"({"code":200,"data":{"items":[{"id":1234567,"name":"东京 01"},{"id":3,"name":"b  c"}]}})");
  r = Corvane({"nodes"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "ID       名称\n1234567  东京 01\n3        b  c\n");
}

// Without a session the command fails before any request. An empty node list is a success with its
// own message.
TEST_F(AccountCommandsTest, NodesWithoutNodesOrSession) {
  auto r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNotSignedIn);
  EXPECT_THAT(NewRequests(), IsEmpty());

  SignIn();
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":200,"data":{"items":[]}})");
  r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "暂无节点。\n");
}

// A 403 with an empty body reports the status and deletes the session, so the next run reports not
// signed in.
TEST_F(AccountCommandsTest, RefusedSessionIsForgotten) {
  SignIn();
  account_->Answer("GET", "/node/list/v2", 403, "");
  auto r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.err, "请求失败（HTTP 403）。\n");
  EXPECT_FALSE(Exists(box_.session_path()));
  EXPECT_EQ(Corvane({"nodes"}).err, kNotSignedIn);
}

// The argument is trimmed, and the settings file is written with mode 0644 without needing or
// creating a session.
TEST_F(AccountCommandsTest, SelectSavesTheDefaultNode) {
  auto r = Corvane({"select", " 7 "});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "已选择节点：7\n");
  EXPECT_EQ(ReadFile(box_.settings_path()),
            "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"global\"\n}\n");
  EXPECT_EQ(FileMode(box_.settings_path()), 0644);
  EXPECT_FALSE(Exists(box_.session_path()));

  // A "--" counts as an argument here, giving two. Zero, negative and non-numeric IDs get a
  // different message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"select"}, "用法：corvane select <node-id>\n"},
      {{"select", "1", "2"}, "用法：corvane select <node-id>\n"},
      {{"select", "--", "5"}, "用法：corvane select <node-id>\n"},
      {{"select", "0"}, "节点 ID 必须是正整数\n"},
      {{"select", "abc"}, "节点 ID 必须是正整数\n"},
      {{"select", "-4"}, "节点 ID 必须是正整数\n"},
  };
  for (const auto& [args, err] : failures) {
    auto f = Corvane(args);
    EXPECT_EQ(f.exit_code, 1) << f;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, err);
  }
  // Failed selections leave the saved node unchanged.
  EXPECT_THAT(ReadFile(box_.settings_path()), HasSubstr("\"selected_node_id\": 7,"));
  EXPECT_THAT(NewRequests(), IsEmpty());
}

TEST_F(AccountCommandsTest, LogoutForgetsTheSessionAndSucceedsWithoutOne) {
  SignIn();
  // The second pass runs without a session and still succeeds; the extra argument is ignored.
  for (int i = 0; i < 2; ++i) {
    auto r = Corvane({"logout", "extra"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "已退出登录。\n");
    EXPECT_FALSE(Exists(box_.session_path()));
  }
  EXPECT_THAT(NewRequests(), IsEmpty());
}

TEST_F(AccountCommandsTest, AnOrdinaryUserGetsAPrivateSessionFile) {
  account_->Answer("PUT", "/user/login", 200, kLoginAnswer);
  // The sandbox is handed to the unprivileged user before running as that user. The 07777 mask
  // also checks that no special mode bits are set.
  box_.GiveTo(testsupport::kNobody);
  auto env = box_.Env();
  env["CORVANE_API_BASE_URL"] = account_->BaseURL();
  auto r = RunCorvane(
      {"login", "--email", "a@b.c"},
      {.env = env, .stdin_text = std::string(kPassword) + "\n", .run_as = testsupport::kNobody});
  ASSERT_EQ(r.exit_code, 0) << r;
  struct stat st {};
  ASSERT_EQ(::stat(box_.session_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testsupport::kNobody.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace corvane
