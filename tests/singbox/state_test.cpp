/*
 * Tests the RFC 3339 timestamp helpers and the JSON encoding of State, a record of a PID, two
 * paths, a node, a route mode, a start time and an optional supervisor. A Timestamp holds seconds
 * and a UTC offset in seconds. The tests parse text, format it back at nanosecond precision and as
 * a plain date-time, and compare. EncodeState writes keys in a fixed order and adds a supervisor
 * block only when Supervisor is set. DecodeState must read that output back exactly, match keys
 * without regard to case, and reject values of the wrong type. ScopedZone changes TZ so that Now
 * can be checked against known offsets.
 */
#include "singbox/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "singbox/timestamp.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using ::testing::HasSubstr;

// Sets the process's local zone for the test's life.
class ScopedZone {
 public:
  // env_ is set in the initializer, before tzset runs, so the C library rereads the new TZ.
  explicit ScopedZone(const std::string& tz) : env_({{"TZ", tz}}) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

TEST(TimestampTest, FormatsAndParsesRfc3339) {
  struct Case {
    std::string text;       // as written
    std::string canonical;  // as read back and written again ("" = same)
    std::string date_time;
  } cases[] = {
      {"2025-03-07T12:00:00.5+08:00", "", "2025-03-07 12:00:00"},
      {"2025-03-07T09:05:02Z", "", "2025-03-07 09:05:02"},
      {"2024-02-29T23:59:59.123456789-03:30", "", "2024-02-29 23:59:59"},
      {"2025-01-01T00:00:00.000+00:00", "2025-01-01T00:00:00Z", "2025-01-01 00:00:00"},
      {"2025-01-01T00:00:00.1234567899Z", "2025-01-01T00:00:00.123456789Z", "2025-01-01 00:00:00"},
      {"1969-12-31T23:59:59.25Z", "", "1969-12-31 23:59:59"},
      {"0001-01-01T00:00:00Z", "", "0001-01-01 00:00:00"},
  };
  // The .000+00:00 row formats as Z with no fraction, so trailing zeros are dropped and a zero
  // offset is written as Z. Ten fraction digits are cut to nine: .1234567899 becomes .123456789,
  // not rounded up to .123456790. FormatDateTime prints the stamp's own wall clock, so 12:00+08:00
  // prints 12:00 and not 04:00.
  for (const Case& c : cases) {
    Result<Timestamp> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.canonical.empty() ? c.text : c.canonical) << c.text;
    EXPECT_EQ(FormatDateTime(*t), c.date_time) << c.text;
  }
  // Midnight UTC on year 1 is the zero value.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // 12:00 at +08:00 and 04:00 at Z are the same instant, so their seconds match.
  EXPECT_EQ(ParseRFC3339("2025-03-07T12:00:00+08:00")->seconds,
            ParseRFC3339("2025-03-07T04:00:00Z")->seconds);
}

// Each refusal mentions parsing time. Refused are a day 30 in February, hour 24, an empty
// fraction, a one-digit offset hour, trailing text, lowercase t and z, and a two-digit year.
TEST(TimestampTest, RefusesWhatIsNotRfc3339) {
  for (std::string text :
       {"", "2025-03-07", "2025-03-07 12:00:00Z", "2025-03-07T12:00:00", "2025-02-30T12:00:00Z",
        "2025-03-07T24:00:00Z", "2025-03-07T12:00:00.Z", "2025-03-07T12:00:00+8:00",
        "2025-03-07T12:00:00+08:00x", "2025-03-07t12:00:00z", "25-03-07T12:00:00Z"}) {
    Result<Timestamp> t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_THAT(t.error().message(), HasSubstr("parsing time")) << text;
  }
}

TEST(TimestampTest, NowCarriesTheLocalOffset) {
  {
    ScopedZone zone("Asia/Shanghai");
    Timestamp now = Timestamp::Now();
    // Asia/Shanghai is 8 × 3600 = 28800 seconds ahead.
    EXPECT_EQ(now.offset, 8 * 3600);
    EXPECT_THAT(FormatRFC3339Nano(now), ::testing::EndsWith("+08:00"));
  }
  {
    ScopedZone zone("UTC");
    EXPECT_THAT(FormatRFC3339Nano(Timestamp::Now()), ::testing::EndsWith("Z"));
  }
}

TEST(StateTest, EncodesAllKeysInOrderWithEscapes) {
  State state;
  state.PID = 4242;
  state.RuntimeConfigPath = "/s/singbox.runtime.json";
  state.LogPath = "/s/sing-box.log";
  state.NodeID = 7;
  state.NodeName = "香港 <1> & co";
  state.RouteMode = "rule";
  state.StartedAt = *ParseRFC3339("2025-03-07T12:00:00.5+08:00");
  // Keys follow the struct's order and are not sorted. The node name keeps its Chinese text raw
  // but escapes <, > and &.
  EXPECT_EQ(EncodeState(state),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"runtime_config_path\": \"/s/singbox.runtime.json\",\n"
            "  \"log_path\": \"/s/sing-box.log\",\n"
            "  \"node_id\": 7,\n"
            "  \"node_name\": \"香港 \\u003c1\\u003e \\u0026 co\",\n"
            "  \"route_mode\": \"rule\",\n"
            "  \"started_at\": \"2025-03-07T12:00:00.5+08:00\"\n"
            "}\n");
  Result<State> back = DecodeState(EncodeState(state));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality needs the +08:00 offset and the .5 fraction to survive the round trip.
  EXPECT_EQ(*back, state);

  // Empty values are still written.
  EXPECT_EQ(EncodeState(State{}),
            "{\n  \"pid\": 0,\n  \"runtime_config_path\": \"\",\n  \"log_path\": \"\",\n"
            "  \"node_id\": 0,\n  \"node_name\": \"\",\n  \"route_mode\": \"\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

TEST(StateTest, SupervisorKeyOnlyWhileSupervised) {
  State state;
  state.PID = 9;
  state.StartedAt = *ParseRFC3339("2025-03-07T12:00:00Z");
  state.Supervisor = Supervision{.PID = 8};
  const std::string fresh = EncodeState(state);
  // A supervisor with no restarts writes last_restart_at as null.
  EXPECT_THAT(fresh, ::testing::EndsWith(
                         "  \"started_at\": \"2025-03-07T12:00:00Z\",\n"
                         "  \"supervisor\": {\n"
                         "    \"pid\": 8,\n    \"restarts\": 0,\n    \"last_restart_at\": null\n"
                         "  }\n}\n"));
  state.Supervisor->Restarts = 2;
  state.Supervisor->LastRestartAt = *ParseRFC3339("2025-03-07T12:05:00+08:00");
  // Both a supervised state and one without a supervisor must decode back equal, so an absent
  // supervisor key gives an empty Supervisor.
  for (const State& s : {state, State{.PID = 9}}) {
    Result<State> back = DecodeState(EncodeState(s));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  EXPECT_THAT(EncodeState(State{}), ::testing::Not(::testing::HasSubstr("supervisor")));
}

TEST(StateTest, DecodesLeniently) {
  // PID and Node_Name match pid and node_name, the unknown extra key is ignored, and a missing
  // started_at gives the zero time.
  Result<State> folded = DecodeState(R"( {"PID": 42, "Node_Name": "n", "extra": [1]} )");
  ASSERT_TRUE(folded.has_value()) << folded.error().message();
  EXPECT_EQ(folded->PID, 42);
  EXPECT_EQ(folded->NodeName, "n");
  EXPECT_TRUE(folded->StartedAt.IsZero());

  Result<State> exact_wins = DecodeState(R"({"PID": 1, "pid": 2})");
  ASSERT_TRUE(exact_wins.has_value());
  // With both spellings present, the value under the exact lowercase key is the one kept.
  EXPECT_EQ(exact_wins->PID, 2);

  Result<State> null_time = DecodeState(R"({"pid": 3, "started_at": null})");
  ASSERT_TRUE(null_time.has_value());
  EXPECT_TRUE(null_time->StartedAt.IsZero());

  // A bare null decodes to a default State and is not an error.
  Result<State> null_value = DecodeState("null");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_EQ(*null_value, State{});
}

TEST(StateTest, RefusesMalformedContent) {
  // Refused are empty or cut-off text, a second value or other text after the object, a
  // non-object, a pid given as a string or a fraction, a non-string or unparsable time, and a
  // supervisor that is not an object or holds wrongly typed members.
  for (std::string text :
       {"", "{", R"({"pid": 1} {"pid": 2})", R"({"pid": 1} x)", "[]", R"({"pid": "1"})",
        R"({"pid": 1.5})", R"({"started_at": 5})", R"({"started_at": "yesterday"})",
        R"({"supervisor": 1})", R"({"supervisor": {"pid": "8"}})",
        R"({"supervisor": {"last_restart_at": "soon"}})"}) {
    EXPECT_FALSE(DecodeState(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace corvane::singbox
