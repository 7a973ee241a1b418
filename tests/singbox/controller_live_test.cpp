// The controller's live-view calls against the stand-in engine.
#include "singbox/controller_live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_engine.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::EngineTemplate;
using testsupport::FakeEngine;

// The secret put into engine templates, and sent by the calls in most tests.
constexpr const char* kSecret = "s3cret";

class LiveClientTest : public ::testing::Test {
 protected:
  // The same address that NewClient uses by default.
  const Client client_{"http://127.0.0.1:39090"};
};

// Only whether a call failed, and how.
template <class T>
Result<void> statusOf(const Result<T>& result) {
  // Drops the value, so calls with different result types can share one table.
  if (!result) return Fail(result.error());
  return {};
}

// Reads up to `count` samples from the traffic stream, then ends it.
Result<std::vector<Traffic>> readTraffic(const Client& client, std::size_t count,
                                         std::string_view secret = kSecret) {
  std::vector<Traffic> samples;
  // The 10 s timeout bounds a stream that never delivers. Once count samples arrive, the callback
  // cancels the context, and the tests expect a stream ended this way to return success. A count
  // of 0 never matches after a push, so such a stream runs until the timeout.
  const Context ctx = Context::Background().WithTimeout(10s);
  Result<void> st = FollowTraffic(client, ctx, secret, [&](const Traffic& t) -> Result<void> {
    samples.push_back(t);
    if (samples.size() == count) ctx.Cancel();
    return {};
  });
  if (!st) return Fail(st.error());
  return samples;
}

// FAKE_ENGINE_TRAFFIC gives the rates as up:down pairs. The test reads three samples and expects
// one request that carries the secret as a Bearer header.
TEST_F(LiveClientTest, TrafficStreamsTheEngineRatesInTurnWithTheSecret) {
  FakeEngine engine(EngineTemplate({.secret = kSecret}),
                    {{"FAKE_ENGINE_TRAFFIC", "100:200,300:400"}});
  auto samples = readTraffic(client_, 3);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  ASSERT_EQ(samples->size(), 3u);
  // The stream starts at whatever second the engine is in; the pairs alternate from there.
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const Traffic& t = (*samples)[i];
    EXPECT_TRUE((t.Up == 100 && t.Down == 200) || (t.Up == 300 && t.Down == 400)) << i;
    if (i > 0) {
      // With only two alternating pairs, consecutive Up values must differ, so no second is
      // repeated.
      EXPECT_NE(t.Up, (*samples)[i - 1].Up) << i;
    }
  }
  auto requests = engine.Requests();
  // A single request shows that the samples arrive on one long-lived response rather than one
  // request per sample.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/traffic");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer s3cret");
}

// The callback's error comes back unchanged as the stream's result.
TEST_F(LiveClientTest, CallbackFailureEndsTheStreamWithItsOwnError) {
  FakeEngine engine(EngineTemplate());
  Result<void> st = FollowTraffic(client_, Context::Background().WithTimeout(10s), "",
                                  [](const Traffic&) -> Result<void> { return Fail("stop here"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stop here");
}

// Every call fails with one clear message for each way the controller can fail.
TEST_F(LiveClientTest, FailuresReadTheSameForEveryCall) {
  // The 600 ms limit keeps the hang case short and fixes the "0.6" in its expected message.
  const Client quick{"http://127.0.0.1:39090", 600ms};
  const std::vector<std::pair<std::string, std::function<Result<void>(const Client&)>>> calls = {
      {"traffic", [](const Client& c) { return statusOf(readTraffic(c, 1)); }},
      {"connections",
       [](const Client& c) { return statusOf(GetConnections(c, Context::Background(), kSecret)); }},
      {"close",
       [](const Client& c) { return CloseAllConnections(c, Context::Background(), kSecret); }},
      {"delay",
       [](const Client& c) {
         return statusOf(
             ProxyDelay(c, Context::Background(), "proxy", "http://x/", 100ms, kSecret));
       }},
  };
  struct Case {
    std::string name;
    std::string engine_secret;  // empty: no engine runs
    std::map<std::string, std::string> env;
    std::string want_prefix;
  } cases[] = {
      {"no engine", "", {}, "无法连接 sing-box 控制接口："},
      {"wrong secret", "other", {}, "sing-box 控制接口拒绝了访问密钥（HTTP 401）"},
      {"silent",
       kSecret,
       {{"FAKE_ENGINE_CONTROLLER", "hang"}},
       "sing-box 控制接口 0.6 秒内没有响应"},
      {"failing", kSecret, {{"FAKE_ENGINE_CONTROLLER", "500"}}, "Clash API 返回 HTTP 500"},
  };
  for (const Case& c : cases) {
    // Wrapping the engine in optional keeps its lifetime to this case, so it is destroyed before
    // the next case starts another.
    std::optional<FakeEngine> engine;
    if (!c.engine_secret.empty())
      engine.emplace(EngineTemplate({.secret = c.engine_secret}), c.env);
    for (const auto& [name, call] : calls) {
      auto start = Clock::now();
      Result<void> st = call(quick);
      ASSERT_FALSE(st.has_value()) << c.name << " / " << name;
      EXPECT_THAT(st.error().message(), StartsWith(c.want_prefix)) << c.name << " / " << name;
      // Each call must fail within 3 s, well above the 600 ms limit, so no failure mode may wait
      // on a longer timeout.
      EXPECT_LT(Clock::now() - start, 3s) << c.name << " / " << name;
    }
  }
}

// FAKE_ENGINE_TRAFFIC_LINE replaces the sample line. Non-JSON text, a string field and an array
// all give the invalid-JSON prefix. The 70000-character line gives the too-long error instead, so
// the length is checked apart from parsing.
TEST_F(LiveClientTest, TrafficLinesThatAreNotSamplesFail) {
  struct Case {
    std::string line;
    std::string want_prefix;
  } cases[] = {
      {"not json", "sing-box 控制接口返回的流量数据不是有效的 JSON："},
      {R"({"up":"1","down":2})", "sing-box 控制接口返回的流量数据不是有效的 JSON："},
      {"[1,2]", "sing-box 控制接口返回的流量数据不是有效的 JSON："},
      {std::string(70000, 'x'), "sing-box 控制接口返回的流量数据过长"},
  };
  for (const Case& c : cases) {
    FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_TRAFFIC_LINE", c.line}});
    auto samples = readTraffic(client_, 1, "");
    // substr(0, 20) keeps the 70000-character line out of the failure output.
    ASSERT_FALSE(samples.has_value()) << c.line.substr(0, 20);
    EXPECT_THAT(samples.error().message(), StartsWith(c.want_prefix)) << c.line.substr(0, 20);
  }
}

// Three connections are listed; the third has null chains and null metadata, which must still
// decode.
TEST_F(LiveClientTest, ConnectionsAreListedAndClosed) {
  const std::string list = R"([
    {"id":"aaaa-1","upload":10,"download":20,"start":"2026-01-01T00:00:00Z","chains":["proxy"],
     "rule":"final","rulePayload":"","metadata":{"network":"tcp","type":"tun/tun-in",
     "sourceIP":"172.19.0.1","destinationIP":"93.184.216.34","sourcePort":"50000",
     "destinationPort":"443","host":"example.com","dnsMode":"normal","processPath":"/usr/bin/curl"}},
    {"id":"bbbb-2","upload":1,"download":2,"start":"2026-01-01T00:00:01Z","chains":["direct"],
     "rule":"ip_cidr","metadata":{"destinationIP":"1.1.1.1","destinationPort":"853","host":""}},
    {"id":"cccc-3","upload":0,"download":0,"start":"","chains":null,"rule":"","metadata":null}])";
  FakeEngine engine(EngineTemplate({.secret = kSecret}), {{"FAKE_ENGINE_CONNECTIONS", list}});
  const Context ctx = Context::Background();

  auto before = GetConnections(client_, ctx, kSecret);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(before->List.size(), 3u);
  const Connection& first = before->List[0];
  EXPECT_EQ(first.ID, "aaaa-1");
  EXPECT_EQ(first.Upload, 10);
  EXPECT_EQ(first.Download, 20);
  EXPECT_EQ(first.Start, "2026-01-01T00:00:00Z");
  EXPECT_EQ(first.Chains, std::vector<std::string>{"proxy"});
  EXPECT_EQ(first.Rule, "final");
  EXPECT_EQ(first.Metadata.Host, "example.com");
  EXPECT_EQ(first.Metadata.DestinationIP, "93.184.216.34");
  EXPECT_EQ(first.Metadata.DestinationPort, "443");
  EXPECT_EQ(first.Metadata.SourcePort, "50000");
  EXPECT_EQ(first.Metadata.ProcessPath, "/usr/bin/curl");
  EXPECT_EQ(before->List[1].Metadata.DestinationIP, "1.1.1.1");

  // Closing one connection removes it and the other two keep their order, so cccc-3 moves to index
  // 1.
  ASSERT_TRUE(CloseConnection(client_, ctx, "bbbb-2", kSecret).has_value());
  auto after = GetConnections(client_, ctx, kSecret);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->List.size(), 2u);
  EXPECT_EQ(after->List[1].ID, "cccc-3");

  // An ID that could leave the path is refused before anything is sent.
  const std::size_t sent = engine.Requests().size();
  // An empty ID, path separators, a question mark and a space are each refused, with the ID
  // repeated in the message.
  for (const char* id : {"", "../configs", "a/b", "a?b", "a b"}) {
    Result<void> st = CloseConnection(client_, ctx, id, kSecret);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().message(), std::string("连接 ID 不正确：") + id);
  }
  EXPECT_EQ(engine.Requests().size(), sent);

  ASSERT_TRUE(CloseAllConnections(client_, ctx, kSecret).has_value());
  auto none = GetConnections(client_, ctx, kSecret);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->List.empty());
  auto requests = engine.Requests();
  // Indices are relative to sent, which is 3 here: index 1 is the single DELETE between the first
  // two lists, and index 3 is the close-all sent after the refused IDs.
  EXPECT_EQ(requests[sent - 2].method, "DELETE");
  EXPECT_EQ(requests[sent - 2].path, "/connections/bbbb-2");
  EXPECT_EQ(requests[sent].method, "DELETE");
  EXPECT_EQ(requests[sent].path, "/connections");
}

// Each list has one field of the wrong type: a numeric id, a string upload, a string chains, or
// array metadata. Each one fails with the connection-list prefix.
TEST_F(LiveClientTest, ConnectionListThatDoesNotDecodeFails) {
  for (const char* list : {R"([{"id":1}])", R"([{"id":"a","upload":"big"}])",
                           R"([{"id":"a","chains":"proxy"}])", R"([{"id":"a","metadata":[]}])"}) {
    FakeEngine engine(EngineTemplate(), {{"FAKE_ENGINE_CONNECTIONS", list}});
    auto got = GetConnections(client_, Context::Background(), "");
    ASSERT_FALSE(got.has_value()) << list;
    EXPECT_THAT(got.error().message(),
                StartsWith("sing-box 控制接口返回的连接列表不是有效的 JSON："))
        << list;
  }
}

TEST_F(LiveClientTest, DelayOfAnOutboundAndItsFailures) {
  std::string config = EngineTemplate();
  // An outbound tag the service chose, which the request has to carry escaped.
  const std::string tag = "东京 01/a";
  const std::string direct = "\"tag\": \"direct\"";
  // Replaces the template's direct outbound tag, and the assertion below checks the new tag is
  // present.
  config.replace(config.find(direct), direct.size(), "\"tag\": \"" + tag + "\"");
  ASSERT_NE(config.find(tag), std::string::npos);
  struct Case {
    std::string delay;  // the stand-in's knob
    std::string tag;
    // An empty want means an error is expected, given whole in want_error.
    std::optional<std::int64_t> want;
    std::string want_error;
  } cases[] = {
      {"", "proxy", 87, ""},
      {"412", tag, 412, ""},
      {"timeout", "proxy", {}, "节点延迟测试超时"},
      {"error", "proxy", {}, "节点延迟测试失败：An error occurred in the delay test"},
      {"", "missing", {}, "找不到节点出站 missing"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // An empty delay leaves the engine's default, which the first case expects to be 87.
    if (!c.delay.empty()) env["FAKE_ENGINE_DELAY"] = c.delay;
    FakeEngine engine(config, env);
    auto delay = ProxyDelay(client_, Context::Background(), c.tag,
                            "https://example.com/generate_204", 2500ms, "");
    if (c.want) {
      ASSERT_TRUE(delay.has_value()) << c.tag << ": " << delay.error().message();
      EXPECT_EQ(*delay, *c.want);
    } else {
      ASSERT_FALSE(delay.has_value()) << c.tag;
      EXPECT_EQ(delay.error().message(), c.want_error);
    }
    auto requests = engine.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Every case, failures included, sends exactly one request. It carries the URL percent-encoded
    // and the timeout in milliseconds (2500ms gives 2500).
    EXPECT_THAT(requests[0].path, HasSubstr("/delay?url=https%3A%2F%2Fexample.com%2Fgenerate_204"
                                            "&timeout=2500"));
  }
}

TEST_F(LiveClientTest, VersionIsTheEngineText) {
  FakeEngine engine(EngineTemplate({.secret = kSecret}));
  auto version = GetVersion(client_, Context::Background(), kSecret);
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, "sing-box (stand-in)");
}

}  // namespace
}  // namespace corvane::singbox
