// Account operations against the fake account service, with the session and settings files in
// a sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/account_internal.h"
#include "app/service.h"
#include "support/fake_account.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::app {
namespace {

using ::testing::IsEmpty;
using testsupport::Exists;
using testsupport::FakeAccount;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The stored token has surrounding spaces. The Authorization header sends it trimmed, and failed
// logins must leave these exact bytes in place.
constexpr const char* kStoredSession =
    R"({"email":"old@b.c","token":" old-token ","vip_end_time":"","is_vip":true,"mb":1})";
constexpr const char* kNotSignedIn = "请先登录：corvane login --email <email>";

// Each test gets its own sandbox, while the fake account is shared across tests. requests_before_
// marks where this test's requests begin in the account's growing record.
class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { account_ = std::make_unique<FakeAccount>(); }
  static void TearDownTestSuite() { account_.reset(); }

  void SetUp() override {
    service_.Settings.Path = box_.settings_path();
    service_.Session.Path = box_.session_path();
    service_.StateDir = box_.state_dir();
    service_.APIBaseURL = account_->BaseURL();
    requests_before_ = account_->Requests().size();
  }

  // Returns only the requests recorded after SetUp, which gives an exact count for this test.
  std::vector<testsupport::RecordedRequest> NewRequests() const {
    auto all = account_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }
  // Written with mode 0600, the same mode a saved session is expected to have.
  void StoreSession() { WriteFile(box_.session_path(), kStoredSession, 0600); }

  testsupport::Sandbox box_;
  Service service_;
  size_t requests_before_ = 0;
  static std::unique_ptr<FakeAccount> account_;
};
std::unique_ptr<FakeAccount> AccountTest::account_;

// The email is trimmed, but the password and the returned token are kept as given. Login sends no
// Authorization header. The new session replaces the stored one, still with mode 0600.
TEST_F(AccountTest, LoginSendsTrimmedEmailAndSavesTheSession) {
  StoreSession();
  account_->Answer("PUT", "/user/login", 200,
                   R"({"code":200,"data":{"token":" tok ","vip_end_time":"2030-01-01 08:00:00",)"
                   R"("is_vip":true,"mb":1024},"msg":""})");
  auto session = Login(service_, Context::Background(), "  a@b.c \n", " pw ");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Email, "a@b.c");
  EXPECT_EQ(session->Token, " tok ");

  const auto requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","password":" pw "})");
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(
      ReadFile(box_.session_path()),
      R"({"email":"a@b.c","token":" tok ","vip_end_time":"2030-01-01 08:00:00","is_vip":true,"mb":1024})");
  EXPECT_EQ(testsupport::FileMode(box_.session_path()), 0600);
}

TEST_F(AccountTest, LoginChecksItsInputBeforeSendingAnything) {
  // The email is checked before the password: two empty inputs report the missing email. Blank
  // text counts as empty for both.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"   ", "pw", "请提供邮箱：corvane login --email <email>"},
      {"", "", "请提供邮箱：corvane login --email <email>"},
      {"a@b.c", " \t ", "请输入密码"},
      {"a@b.c", "", "请输入密码"},
  };
  for (const auto& [email, password, message] : cases) {
    auto session = Login(service_, Context::Background(), email, password);
    ASSERT_FALSE(session) << "[" << email << "]";
    EXPECT_EQ(session.error().message(), message);
  }
  EXPECT_THAT(NewRequests(), IsEmpty());
}

TEST_F(AccountTest, FailedLoginKeepsTheStoredSession) {
  // The non-VIP check comes before the token check: an empty token with is_vip false still reports
  // the membership message. Only is_vip true with an empty token reports the missing token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":401,"msg":"密码错误"})", "密码错误"},
      {R"({"code":200,"data":{"token":"","is_vip":false}})", "请先前往官网购买会员。"},
      {R"({"code":200,"data":{"token":"t","is_vip":false}})", "请先前往官网购买会员。"},
      {R"({"code":200,"data":{"token":"","is_vip":true}})", "登录成功但服务端未返回 token。"},
  };
  StoreSession();
  for (const auto& [body, message] : cases) {
    // A body containing "401" is answered with HTTP 401. The others are answered with HTTP 200.
    account_->Answer("PUT", "/user/login", body.find("401") != std::string::npos ? 401 : 200, body);
    auto session = Login(service_, Context::Background(), "a@b.c", "pw");
    ASSERT_FALSE(session) << body;
    EXPECT_EQ(session.error().message(), message);
    EXPECT_EQ(ReadFile(box_.session_path()), kStoredSession) << body;
  }
}

TEST_F(AccountTest, ListNodesNeedsASession) {
  auto nodes = ListNodes(service_, Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), kNotSignedIn);
  EXPECT_THAT(NewRequests(), IsEmpty());
}

// Nodes come back in the server's order (12 before 7), with is_free kept as its string "0".
TEST_F(AccountTest, ListNodesSendsTheTrimmedTokenAndKeepsTheOrder) {
  StoreSession();
  account_->Answer(
      "GET", "/node/list/v2", 200,
      R"({"code":200,"data":{"items":[{"id":12,"name":"B","is_free":"0"},{"id":7,"name":"A"}]}})");
  auto nodes = ListNodes(service_, Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_TRUE(*nodes);
  ASSERT_EQ((*nodes)->size(), 2u);
  EXPECT_EQ((**nodes)[0].ID, 12);
  EXPECT_EQ((**nodes)[0].IsFree, "0");
  EXPECT_EQ((**nodes)[1].Name, "A");
  const auto requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer old-token");
}

TEST_F(AccountTest, AuthorizationFailureDropsTheSessionOtherFailuresKeepIt) {
  struct Case {
    testsupport::Answer answer;
    std::string message;
    bool session_kept;
  };
  // Authorization failures come from HTTP 403, HTTP 401 or code 401 and remove the session. A
  // server error with a message, or a truncated body, keeps it.
  const std::vector<Case> cases = {
      {{.status = 403}, "请求失败（HTTP 403）。", false},
      {{.status = 200, .body = R"({"code":401,"msg":"登录已过期"})"}, "登录已过期", false},
      {{.status = 401, .body = R"({"code":200,"data":{}})"}, "请求失败（HTTP 401）。", false},
      {{.status = 500, .body = R"({"code":500,"msg":"服务器忙"})"}, "服务器忙", true},
      {{.status = 200, .body = R"({"code":200,"data":{}})", .truncate = true},
       "读取响应失败：unexpected EOF",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The session is rewritten for every case because an earlier case may have deleted it.
    StoreSession();
    account_->Answer("GET", "/node/list/v2", c.answer);
    auto nodes = ListNodes(service_, Context::Background());
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().message(), c.message);
    EXPECT_EQ(Exists(box_.session_path()), c.session_kept);
    if (!c.session_kept) {
      // Once the session is gone, the next call fails locally with the not-signed-in message.
      EXPECT_EQ(ListNodes(service_, Context::Background()).error().message(), kNotSignedIn);
    }
  }
}

// handleAPIError finds the api Error inside a wrapped Failure, returns the failure unchanged and
// drops the session. A plain Failure with identical text leaves the session alone, so the decision
// rests on the error's type, not its text.
TEST_F(AccountTest, HandleAPIErrorLooksInsideWrappedErrors) {
  StoreSession();
  const Failure wrapped = Failure::Wrap("外层：", api::AsError(api::newHTTPError(401, "")));
  const Failure same = handleAPIError(service_, wrapped);
  EXPECT_EQ(same.message(), "外层：请求失败（HTTP 401）。");
  EXPECT_FALSE(Exists(box_.session_path()));

  StoreSession();
  handleAPIError(service_, Failure("请求失败（HTTP 401）。"));  // a plain error of the same text
  EXPECT_TRUE(Exists(box_.session_path()));
}

// Logout makes no request, and a second Logout without a session still succeeds.
TEST_F(AccountTest, LogoutRemovesTheSessionAndSucceedsWithoutOne) {
  StoreSession();
  ASSERT_TRUE(Logout(service_));
  EXPECT_FALSE(Exists(box_.session_path()));
  EXPECT_TRUE(Logout(service_));
  EXPECT_THAT(NewRequests(), IsEmpty());
}

// Without a settings file the default route mode "global" is written with two-space indents and a
// final newline. An existing "RULE " is kept with its case and trailing space. IDs of 0 and -3 are
// rejected and leave the file at 7.
TEST_F(AccountTest, SelectNodeKeepsTheSavedRouteModeAsWritten) {
  ASSERT_TRUE(SelectNode(service_, 42));
  EXPECT_EQ(ReadFile(box_.settings_path()),
            "{\n  \"selected_node_id\": 42,\n  \"route_mode\": \"global\"\n}\n");

  WriteFile(box_.settings_path(), R"({"selected_node_id":1,"route_mode":"RULE "})");
  ASSERT_TRUE(SelectNode(service_, 7));
  EXPECT_EQ(ReadFile(box_.settings_path()),
            "{\n  \"selected_node_id\": 7,\n  \"route_mode\": \"RULE \"\n}\n");

  for (std::int64_t bad : {0, -3}) {
    auto status = SelectNode(service_, bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "节点 ID 必须是正整数");
  }
  EXPECT_THAT(ReadFile(box_.settings_path()), ::testing::HasSubstr("\"selected_node_id\": 7"));
}

// Surrounding whitespace and one leading plus are allowed, and leading zeros are read as decimal.
// INT64_MAX parses, while one more overflows and is rejected. The message is the label, a space,
// then the fixed text.
TEST(ParsePositiveIntTest, AcceptsOnlyPositiveDecimalIntegers) {
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"7", 7},       {" 7 ", 7}, {"+7", 7},
      {"\t42\n", 42}, {"007", 7}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, want] : good) {
    auto n = ParsePositiveInt(text, "节点 ID");
    ASSERT_TRUE(n) << "[" << text << "]";
    EXPECT_EQ(*n, want);
  }
  for (const char* text : {"0", "-3", "-0", "7.0", "1e3", "0x10", "", " ", "+", "++7", "+-7", "7 7",
                           "abc", "9223372036854775808"}) {
    auto n = ParsePositiveInt(text, "参数");
    ASSERT_FALSE(n) << "[" << text << "]";
    EXPECT_EQ(n.error().message(), "参数 必须是正整数");
  }
}

}  // namespace
}  // namespace corvane::app
