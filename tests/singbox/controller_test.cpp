/*
 * Tests the route-mode calls against FakeEngine: mode normalisation, the default client, the
 * requests SetMode and GetMode send and how they fail, and the retry timing of WaitAndSetMode.
 * Each test starts its own engine, and its Requests() record lets the tests check the exact
 * method, path, body and headers. The timing bounds leave room for a loaded machine while still
 * telling a per-attempt limit apart from the overall wait.
 */
#include "singbox/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_engine.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::EngineTemplate;
using testsupport::FakeEngine;

// Elapsed time in seconds as a double, for the timing bounds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only rule and global are accepted, after trimming whitespace (non-ASCII spaces such as U+3000
// and U+00A0 included) and lowering case; anything else gives an empty string. U+212A, the Kelvin
// sign, is not folded to k, so case folding covers ASCII only.
TEST(NormalizeModeTest, TrimsAndIgnoresCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Global\n", "global"}, {"RULE", "rule"}, {"rule", "rule"}, {"\u3000rule\u00a0", "rule"},
      {"direct", ""},           {"", ""},         {"glob al", ""},  {"rules", ""},
      {"\u212aule", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMode(c.in), c.want) << c.in;
}

TEST(NewClientTest, PointsAtTheReservedControllerPort) {
  auto client = NewClient();
  EXPECT_EQ(client->baseURL, "http://127.0.0.1:39090");
  EXPECT_EQ(client->timeout, 3000ms);
}

class RouteClientTest : public ::testing::Test {
 protected:
  const Client client_{"http://127.0.0.1:39090"};
};

// SetMode normalises before it sends, so "Rule " goes out as rule. Without a secret, no
// Authorization header is sent.
TEST_F(RouteClientTest, SetModeSendsTheExactBodyAndGetModeReadsItBack) {
  FakeEngine engine(EngineTemplate());
  ASSERT_TRUE(SetMode(client_, Context::Background(), "Rule ").has_value());
  ASSERT_TRUE(SetMode(client_, Context::Background(), "GLOBAL").has_value());
  Result<std::string> mode = GetMode(client_, Context::Background());
  ASSERT_TRUE(mode.has_value()) << mode.error().message();
  EXPECT_EQ(*mode, "global");

  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/configs");
  EXPECT_EQ(requests[0].body, R"({"mode":"rule"})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"mode":"global"})");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// An unsupported mode is refused before any request is made.
TEST_F(RouteClientTest, InvalidModeSendsNothing) {
  FakeEngine engine(EngineTemplate());
  Result<void> st = SetMode(client_, Context::Background(), "direct");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "路由模式只支持 rule 或 global");
  EXPECT_TRUE(engine.Requests().empty());
}

// The key lookup ignores case, and text after the object is accepted. A missing or unsupported
// mode gives one fixed error. A non-string mode or an unparsable body fails with the JSON reader's
// own message, which must not carry the Clash API prefix.
TEST_F(RouteClientTest, GetModeReadsOnlyASupportedStringMode) {
  struct Case {
    std::string body;
    std::string want;         // the mode, or
    std::string want_error;   // the whole error, or
    bool json_error = false;  // the JSON reader's own failure
  } cases[] = {
      {R"({"mode":"Global"})", "global"},
      {R"({"MODE":"rule","other":1})", "rule"},
      {R"({"mode":"rule"} trailing text)", "rule"},
      {R"({"mode":"direct"})", "", "Clash API 返回了不支持的路由模式"},
      {R"({})", "", "Clash API 返回了不支持的路由模式"},
      {"null", "", "Clash API 返回了不支持的路由模式"},
      {R"({"mode":1})", "", "", true},
      {"not json", "", "", true},
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONFIGS_BODY", c.body}});
    Result<std::string> mode = GetMode(client_, Context::Background());
    if (!c.want.empty()) {
      ASSERT_TRUE(mode.has_value()) << c.body << ": " << mode.error().message();
      EXPECT_EQ(*mode, c.want) << c.body;
    } else {
      ASSERT_FALSE(mode.has_value()) << c.body;
      if (c.json_error) {
        EXPECT_THAT(mode.error().message(), ::testing::Not(HasSubstr("Clash API"))) << c.body;
        EXPECT_FALSE(mode.error().message().empty()) << c.body;
      } else {
        EXPECT_EQ(mode.error().message(), c.want_error) << c.body;
      }
    }
  }
}

TEST_F(RouteClientTest, StatusOutside2xxNamesTheStatus) {
  FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONTROLLER", "500"}});
  Result<void> set = SetMode(client_, Context::Background(), "rule");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "Clash API 返回 HTTP 500");
  Result<std::string> get = GetMode(client_, Context::Background());
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().message(), "Clash API 返回 HTTP 500");
}

// With the engine expecting a secret, a call without it gets 401; when the secret is given, each
// request carries it as a Bearer header.
TEST_F(RouteClientTest, SecretIsSentAsBearerWhenGiven) {
  FakeEngine engine(EngineTemplate({.secret = "s3cret"}));
  Result<void> without = SetMode(client_, Context::Background(), "rule");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message(), "Clash API 返回 HTTP 401");

  EXPECT_TRUE(SetMode(client_, Context::Background(), "global", "s3cret").has_value());
  Result<std::string> mode = GetMode(client_, Context::Background(), "s3cret");
  ASSERT_TRUE(mode.has_value()) << mode.error().message();
  EXPECT_EQ(*mode, "global");
  auto requests = engine.Requests();
  // The refused call comes first, so indices 1 and 2 are the two calls made with the secret.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer s3cret");
}

// With nothing listening, the transport error is passed through, starting with the method and URL.
TEST_F(RouteClientTest, TransportFailureIsPassedOn) {
  ASSERT_TRUE(testsupport::WaitPortClosed(testsupport::kControllerPort, 5s));
  Result<std::string> mode = GetMode(client_, Context::Background());
  ASSERT_FALSE(mode.has_value());
  EXPECT_THAT(mode.error().message(), StartsWith("Get \"http://127.0.0.1:39090/configs\""));
}

TEST_F(RouteClientTest, HangingControllerCostsTheClientLimitOrTheContext) {
  FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONTROLLER", "hang"}});
  // The client's own limit.
  Client quick{"http://127.0.0.1:39090", 500ms};
  auto start = Clock::now();
  EXPECT_FALSE(SetMode(quick, Context::Background(), "rule").has_value());
  // At least 0.4 s shows the 500 ms limit was waited out rather than failing at once.
  EXPECT_GE(secondsSince(start), 0.4);
  EXPECT_LT(secondsSince(start), 3.0);
  // A shorter context wins over the 3 s limit.
  start = Clock::now();
  Result<std::string> mode = GetMode(client_, Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(mode.has_value());
  // The context's 300 ms deadline ends the call well before the client's 3 s limit.
  EXPECT_THAT(mode.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_LT(secondsSince(start), 2.5);
}

TEST_F(RouteClientTest, WaitAndSetModeGivesEachAttemptOneSecond) {
  FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONTROLLER", "hang"}});
  auto start = Clock::now();
  // Attempts at 0 s and about 1.2 s; the wait is used up after the second, which cannot end
  // before 2.2 s. The first may run up to 0.9 s late (a slow or loaded machine) and still
  // leave room for the second.
  Result<void> st = WaitAndSetMode(client_, Context::Background(), "rule", 1900ms);
  double took = secondsSince(start);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.0);
  // The engine writes its record in its own time: wait (bounded) for the second request.
  for (int i = 0; i < 50 && engine.Requests().size() < 2; ++i) std::this_thread::sleep_for(100ms);
  // Exactly two attempts: the 1900 ms wait leaves no room for a third.
  EXPECT_EQ(engine.Requests().size(), 2u);
}

TEST_F(RouteClientTest, WaitAndSetModeSucceedsOnceTheControllerComesUp) {
  // The controller comes up after 700 ms, and the attempts repeat until one succeeds, at least 0.5
  // s in.
  FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONTROLLER_DELAY_MS", "700"}});
  auto start = Clock::now();
  Result<void> st = WaitAndSetMode(client_, Context::Background(), "global", 5s);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_GE(secondsSince(start), 0.5);
  EXPECT_LT(secondsSince(start), 4.0);
  Result<std::string> mode = GetMode(client_, Context::Background());
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "global");
}

// A zero wait still makes one attempt and returns that attempt's error.
TEST_F(RouteClientTest, WaitAndSetModeWithoutWaitMakesOneAttempt) {
  FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONTROLLER", "500"}});
  Result<void> st = WaitAndSetMode(client_, Context::Background(), "rule", 0ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Clash API 返回 HTTP 500");
  EXPECT_EQ(engine.Requests().size(), 1u);
}

// No engine is needed, because the invalid mode fails before sending. Attempts repeat until the
// 600 ms wait has passed, and then that error is returned.
TEST_F(RouteClientTest, WaitAndSetModeRetriesAnInvalidModeUntilTheWaitIsUsedUp) {
  auto start = Clock::now();
  Result<void> st = WaitAndSetMode(client_, Context::Background(), "direct", 600ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "路由模式只支持 rule 或 global");
  EXPECT_GE(secondsSince(start), 0.6);
  EXPECT_LT(secondsSince(start), 3.0);
}

// When the context ends first, its own error is returned in place of the attempt's error.
TEST_F(RouteClientTest, WaitAndSetModeReturnsTheContextErrorWhenItEndsFirst) {
  // Already cancelled: one attempt, then the cancellation.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto start = Clock::now();
  Result<void> st = WaitAndSetMode(client_, cancelled, "direct", 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(secondsSince(start), 1.0);

  // A deadline that passes during the retries.
  start = Clock::now();
  st = WaitAndSetMode(client_, Context::Background().WithTimeout(700ms), "direct", 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(secondsSince(start), 0.6);
  EXPECT_LT(secondsSince(start), 3.0);
}

}  // namespace
}  // namespace corvane::singbox
