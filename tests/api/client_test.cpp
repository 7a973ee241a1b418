// The account client's requests: URL resolution, headers, bearer token, and how transport
// failures and deadlines reach the caller.
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_account.h"

namespace corvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeAccount;
using namespace std::chrono_literals;

// The smallest successful list reply, used as the body by tests that look only at the request or
// at transport failures.
constexpr const char* kEmptyList = R"({"code":200,"data":{"items":[]}})";

TEST(ResolveTest, ReferenceResolutionExamples) {
  // The normal and abnormal examples of RFC 3986 section 5.4.
  auto client = NewClient("http://a/b/c/d;p?q");
  ASSERT_TRUE(client);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"/user/login", "http://a/user/login"},
  };
  // ASSERT stops at the first reference that fails to resolve, naming it, while a wrong result is
  // reported per reference and the loop goes on.
  for (const auto& [reference, want] : cases) {
    auto got = client->resolve(reference);
    ASSERT_TRUE(got) << reference << ": " << got.error().message();
    EXPECT_EQ(*got, want) << reference;
  }
}

// A reference with a leading slash replaces both the base path and its query, so "/v1/?token=x"
// leaves no trace. Errors carry a fixed prefix followed by the URL parser's own message.
TEST(ResolveTest, BadPathsAndBaseURLs) {
  auto client = NewClient("https://api.example.com/v1/?token=x");
  ASSERT_TRUE(client);
  EXPECT_EQ(*client->resolve("/node/list/v2"), "https://api.example.com/node/list/v2");
  EXPECT_EQ(client->resolve(":x").error().message(),
            "API 路径不正确：parse \":x\": missing protocol scheme");
  EXPECT_EQ(client->resolve("/a%zz").error().message(),
            "API 路径不正确：parse \"/a%zz\": invalid URL escape \"%zz\"");

  // These bases are refused by NewClient itself, before any request is made.
  const std::vector<std::pair<std::string, std::string>> bad_bases = {
      {"http://[::1", "API 地址不正确：parse \"http://[::1\": missing ']' in host"},
      {"http://host:port",
       "API 地址不正确：parse \"http://host:port\": invalid port \":port\" after host"},
      {" http://x",
       "API 地址不正确：parse \" http://x\": first path segment in URL cannot contain colon"},
      {"http://x\n", "API 地址不正确：parse \"http://x\\n\": invalid control character in URL"},
  };
  for (const auto& [base, message] : bad_bases) {
    auto bad = NewClient(base);
    ASSERT_FALSE(bad) << base;
    EXPECT_EQ(bad.error().message(), message);
  }
}

// An empty or whitespace-only base falls back to kDefaultBaseURL, and the path is appended to it.
TEST(ResolveTest, BlankBaseURLMeansTheBuiltInOne) {
  for (const char* blank : {"", "  \t "}) {
    auto client = NewClient(blank);
    ASSERT_TRUE(client);
    EXPECT_EQ(*client->resolve("/user/login"), std::string(kDefaultBaseURL) + "/user/login");
  }
}

// Surrounding whitespace is trimmed from the token, and a token that trims to nothing is stored as
// empty.
TEST(BearerTokenTest, IsTrimmedAndEmptyMeansNone) {
  auto client = NewClient("http://127.0.0.1:1");
  ASSERT_TRUE(client);
  client->SetBearerToken(" \tabc \n");
  EXPECT_EQ(client->bearerToken(), "abc");
  client->SetBearerToken("   ");
  EXPECT_EQ(client->bearerToken(), "");
}

// One fake account server serves every test in the suite, so recorded requests pile up across
// tests. LastRequest takes the newest one, and the redirect test counts from a saved size.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { account_ = std::make_unique<FakeAccount>(); }
  static void TearDownTestSuite() { account_.reset(); }

  // A failed client is recorded as a test failure, since a function that returns a value cannot
  // use ASSERT.
  Client NewTestClient(const std::string& suffix = "") {
    auto client = NewClient(account_->BaseURL() + suffix);
    EXPECT_TRUE(client);
    return std::move(*client);
  }
  // Returns an empty record when nothing was recorded, so the caller's expectations fail instead
  // of reading past the end.
  testsupport::RecordedRequest LastRequest() {
    auto requests = account_->Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? testsupport::RecordedRequest{} : requests.back();
  }

  static std::unique_ptr<FakeAccount> account_;
};
std::unique_ptr<FakeAccount> ClientTest::account_;

// The leading-slash path drops the base's path and query. A GET with no token sends exactly these
// three headers in this order, with no Authorization, Content-Type or body.
TEST_F(ClientTest, GetSendsOnlyTheAcceptHeaders) {
  account_->Answer("GET", kNodeListPath, 200, kEmptyList);
  Client client = NewTestClient("/some/base/path?lang=en");
  NodeListResponseData result;
  ASSERT_TRUE(client.Get(Context::Background(), kNodeListPath, result));

  const auto request = LastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/node/list/v2");
  EXPECT_THAT(request.HeaderNames(), ElementsAre("Host", "Accept", "Accept-Language"));
  EXPECT_EQ(request.Header("Accept"), "application/json");
  EXPECT_EQ(request.Header("Accept-Language"), "zh");
  EXPECT_EQ(request.body, "");
}

TEST_F(ClientTest, PutWithPayloadAndTokenSendsJsonAndBearer) {
  account_->Answer("PUT", kLoginPath, 200, R"({"code":200,"data":{"token":"t","is_vip":true}})");
  Client client = NewTestClient();
  client.SetBearerToken("  secret-token  ");
  LoginResponseData result;
  ASSERT_TRUE(
      client.Put(Context::Background(), kLoginPath, LoginRequest{"a@b.c", " p<&>w "}, result));

  const auto request = LastRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.body, R"({"email":"a@b.c","password":" p\u003c\u0026\u003ew "})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_THAT(request.HeaderNames(),
              ElementsAre("Host", "Accept", "Accept-Language", "Content-Type", "Authorization",
                          "Content-Length"));
}

// The fake waits 20 s against a 300 ms deadline, and the 10 s bound only leaves slack for slow
// machines. The failure names the method and full URL, is recognised as a deadline, and carries no
// Error.
TEST_F(ClientTest, CallersDeadlineEndsAHangingExchange) {
  account_->Answer("GET", kNodeListPath,
                   testsupport::Answer{.body = kEmptyList, .delay_seconds = 20});
  Client client = NewTestClient();
  NodeListResponseData result;
  const auto started = std::chrono::steady_clock::now();
  auto status = client.Get(Context::Background().WithTimeout(300ms), kNodeListPath, result);
  ASSERT_FALSE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(status.error().message(),
            "Get \"" + account_->BaseURL() + "/node/list/v2\": context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(status.error()));
  EXPECT_EQ(status.error().Find<Error>(), nullptr);
}

// The canceller fires after 300 ms. Joining it before the checks makes cancelled_at safe to read,
// and the call must return within 1 s of the cancel, not after the fake's 20 s.
TEST_F(ClientTest, CancellationEndsTheExchangeAtOnce) {
  account_->Answer("POST", kVipConnectionInfoPath,
                   testsupport::Answer{.body = kEmptyList, .delay_seconds = 20});
  Client client = NewTestClient();
  const Context ctx = Context::Background().WithCancel();
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  VipConnectionInfoData result;
  auto status = client.Post(ctx, kVipConnectionInfoPath, VipConnectionInfoRequest{1}, result);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Post \"" + account_->BaseURL() + "/node/vip-connection-info/v2\": context canceled");
  EXPECT_LT(returned_at - cancelled_at, 1s);
}

TEST_F(ClientTest, TruncatedBodyIsAReadFailure) {
  // The fake cuts the body short, and this surfaces as a read failure with the EOF message.
  account_->Answer("GET", kNodeListPath, testsupport::Answer{.body = kEmptyList, .truncate = true});
  Client client = NewTestClient();
  NodeListResponseData result;
  auto status = client.Get(Context::Background(), kNodeListPath, result);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "读取响应失败：unexpected EOF");
  EXPECT_EQ(status.error().Find<Error>(), nullptr);
}

// A 307 repeats the PUT with its body, while a 302 turns it into a GET with no body and no
// Content-Type. The four new requests alternate original and redirected, so before+1 and before+3
// are the follow-ups.
TEST_F(ClientTest, RedirectsFollowTheUsualMethodRules) {
  account_->Answer("PUT", "/moved-temporarily",
                   testsupport::Answer{.status = 307, .headers = {{"Location", "/user/login"}}});
  account_->Answer("PUT", kLoginPath, 200, R"({"code":200,"data":{"token":"t","is_vip":true}})");
  account_->Answer("PUT", "/found",
                   testsupport::Answer{.status = 302, .headers = {{"Location", "/landing"}}});
  account_->Answer("GET", "/landing", 200, R"({"code":200,"data":{"token":"g"}})");
  Client client = NewTestClient();
  const size_t before = account_->Requests().size();

  LoginResponseData kept;
  ASSERT_TRUE(
      client.Put(Context::Background(), "/moved-temporarily", LoginRequest{"e", "p"}, kept));
  EXPECT_EQ(kept.Token, "t");
  LoginResponseData changed;
  ASSERT_TRUE(client.Put(Context::Background(), "/found", LoginRequest{"e", "p"}, changed));
  EXPECT_EQ(changed.Token, "g");

  auto requests = account_->Requests();
  ASSERT_EQ(requests.size(), before + 4);
  EXPECT_EQ(requests[before + 1].method, "PUT");
  // The repeated PUT carries the same JSON body as the first.
  EXPECT_EQ(requests[before + 1].body, R"({"email":"e","password":"p"})");
  EXPECT_EQ(requests[before + 3].method, "GET");
  EXPECT_EQ(requests[before + 3].body, "");
  EXPECT_EQ(requests[before + 3].Header("Content-Type"), std::nullopt);
}

TEST(TransportFailureTest, RefusedConnectionIsPassedOnWithTheURL) {
  // A port that was free a moment ago: nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto client = NewClient(base);
  ASSERT_TRUE(client);
  NodeListResponseData result;
  auto status = client->Get(Context::Background(), kNodeListPath, result);
  ASSERT_FALSE(status);
  // The message starts with the method and URL. "onnect" matches the system's wording whether it
  // writes connect or Connect.
  EXPECT_THAT(status.error().message(), StartsWith("Get \"" + base + "/node/list/v2\": "));
  EXPECT_THAT(status.error().message(), HasSubstr("onnect"));
  EXPECT_EQ(status.error().Find<Error>(), nullptr);
}

TEST(TransportFailureTest, OnlyHttpAndHttpsAreSpoken) {
  auto client = NewClient("file:///etc");
  ASSERT_TRUE(client);
  NodeListResponseData result;
  auto status = client->Get(Context::Background(), "/passwd", result);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Get \"file:///passwd\": unsupported protocol scheme \"file\"");
}

}  // namespace
}  // namespace corvane::api
