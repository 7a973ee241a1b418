// --json on every command that prints a result, and status --watch, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "support/vpn_sandbox.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

// The session that login stores comes from this answer: its vip_end_time, is_vip and mb show up in
// the login and status objects below.
constexpr const char* kLoginAnswer =
    R"({"code":200,"data":{"token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})";
constexpr const char* kNodesAnswer =
    R"({"code":200,"data":{"items":[{"id":7,"name":"Tokyo","is_free":"0"}]}})";
// start gets node 7's name, Tokyo, from this answer; its socks config points at loopback.
constexpr const char* kConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":{"type":"socks","server":"127.0.0.1","server_port":1080}}})";

// Every member of `expected` is in `actual` with an equal value, recursively for objects;
// arrays match element by element up to the expected length, which the actual must have.
::testing::AssertionResult HasMembers(const json::Value& actual, const json::Value& expected,
                                      const std::string& where = "$") {
  // Objects match when every expected key is present and matches; members found only in actual are
  // ignored, so a case lists just the fields it cares about.
  if (expected.is_object()) {
    if (!actual.is_object()) return ::testing::AssertionFailure() << where << " is not an object";
    for (const auto& [key, value] : expected.as_object()) {
      const json::Value* member = actual.Find(key);
      if (member == nullptr)
        return ::testing::AssertionFailure() << where << "." << key << " is missing";
      auto inner = HasMembers(*member, value, where + "." + key);
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_array()) {
    // Arrays must have the same size and are compared element by element, each with the same
    // rules, so objects inside arrays may also carry extra members.
    if (!actual.is_array() || actual.as_array().size() != expected.as_array().size()) {
      return ::testing::AssertionFailure() << where << " is not an array of the expected size";
    }
    for (std::size_t i = 0; i < expected.as_array().size(); ++i) {
      auto inner = HasMembers(actual.as_array()[i], expected.as_array()[i],
                              where + "[" + std::to_string(i) + "]");
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  // Scalars must be equal. For example, an expected {"vpn":{"running":true}} against an actual
  // {"vpn":{"running":false}} fails with "$.vpn.running is false, expected true".
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << where << " is " << json::Write(actual) << ", expected " << json::Write(expected);
}

// The single line of standard output as a JSON object; a test failure otherwise.
json::Value OneObject(const RunResult& r) {
  // There must be exactly one newline, at the very end, so "{}\n{}\n" fails even though it begins
  // with a valid object.
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
      << "not exactly one line: " << r;
  auto value = json::Parse(r.out);
  EXPECT_TRUE(value && value->is_object()) << r;
  // On a parse failure a default Value is returned, so the caller goes on after the failure
  // recorded above instead of crashing.
  return value ? *value : json::Value();
}

// SetUp gives the fake account answers for login, the node list and the connection info, which is
// everything the JSON cases ask the service for.
class JsonOutputTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    account_.Answer("PUT", "/user/login", 200, kLoginAnswer);
    account_.Answer("GET", "/node/list/v2", 200, kNodesAnswer);
    account_.Answer("POST", "/node/vip-connection-info/v2", 200, kConnectionAnswer);
  }

  void TearDown() override {
    // Stopping here ends any engine that a failed or interrupted case started, so it cannot
    // outlive the test.
    Corvane({"stop"});
    VpnTest::TearDown();
  }
};

// The cases share one sandbox and run in order: login creates the session that nodes, select,
// start and status use, stop ends the engine, and logout removes the session that the last status
// then no longer shows.
TEST_F(JsonOutputTest, EveryCommandPrintsOneObjectWithTheDocumentedFields) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // members the object must have
    std::optional<std::string> stdin_text = std::nullopt;
  } cases[] = {
      {{"version", "--json"}, R"({"version":"0.1.1"})"},
      {{"login", "--json", "--email", "a@b.c"},
       R"({"session":{"email":"a@b.c","vip_end_time":"2030-01-01","is_vip":true,"mb":10.5}})",
       "pw\n"},
      {{"nodes", "--json"}, R"({"items":[{"id":7,"name":"Tokyo","is_free":"0"}]})"},
      {{"select", "--json", "7"}, R"({"ok":true})"},
      {{"route-mode", "RULE", "-json"}, R"({"mode":"rule"})"},
      {{"start", "--json"}, R"({"node_id":7,"node_name":"Tokyo","route_mode":"rule"})"},
      {{"status", "--json"},
       R"({"session":{"email":"a@b.c","mb":10.5},"selected_node_id":7,"saved_route_mode":"rule",
           "vpn":{"running":true,"node_id":7,"node_name":"Tokyo","current_route_mode":"rule"}})"},
      {{"stop", "--json"}, R"({"stopped":true})"},
      {{"status", "--json"}, R"({"vpn":{"running":false}})"},
      {{"install-cap", "--json"}, R"({"applied":false})"},
      {{"web", "status", "--json"}, R"({"running":false})"},
      {{"web", "stop", "--json=true"}, R"({"stopped":false})"},
      {{"logout", "--json"}, R"({"ok":true})"},
      {{"status", "--json"}, R"({"saved_route_mode":"rule","vpn":{"running":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Corvane(c.args, c.stdin_text);
    ASSERT_EQ(r.exit_code, 0) << r;
    const json::Value object = OneObject(r);
    // A case's expected text must parse, or the dereference fails; the check then applies the
    // subset rules of HasMembers.
    EXPECT_TRUE(HasMembers(object, *json::Parse(c.expected))) << r;
  }

  // The status holds no session after logout, the password prompt goes to standard error, and
  // install-cap names the engine and the grant command.
  EXPECT_EQ(OneObject(Corvane({"status", "--json"})).Find("session"), nullptr);
  // The prompt goes to standard error with no newline, so the one JSON line on standard output
  // stays unmixed.
  EXPECT_EQ(Corvane({"login", "--json", "--email", "a@b.c"}, "pw\n").err, "Password: ");
  auto cap = OneObject(Corvane({"install-cap", "--json"}));
  // Find returns null if a member is absent, so these lines require install-cap to report both
  // path and command.
  EXPECT_EQ(cap.Find("path")->as_string(), engine_bin_);
  EXPECT_THAT(cap.Find("command")->as_string(), HasSubstr("setcap cap_net_admin+ep"));
}

// With --json, each failure, flag-parsing errors included, must give status 1, print nothing on
// standard output, and write a single error object followed by a newline on standard error.
TEST_F(JsonOutputTest, FailuresAreOneErrorObjectOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"select", "--json"}, "用法：corvane select <node-id>"},
      {{"select", "7", "8", "--json"}, "用法：corvane select <node-id>"},
      {{"route-mode", "--json", "direct"}, "路由模式只支持 rule 或 global"},
      {{"start", "--json", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"login", "--json", "-h"}, "flag: help requested"},
      {{"nodes", "--json"}, "请先登录：corvane login --email <email>"},
      {{"nosuch", "--json"}, "未知命令：nosuch\n运行 corvane help 查看用法。"},
      {{"web", "--json"}, "flag provided but not defined: -json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every case gets the password on standard input; none of these commands gets far enough for
    // that to matter.
    auto r = Corvane(c.args, "pw\n");
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, json::Write(json::Object{{"error", c.message}}) + "\n") << r;
  }
}

TEST_F(JsonOutputTest, PlainFormsAndArgumentRulesStayAsTheyWere) {
  // Commands without arguments still ignore everything but their own flags.
  auto status = Corvane({"status", "-h", "--bogus"});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_THAT(status.out, HasSubstr("登录状态：未登录\n"));
  EXPECT_EQ(Corvane({"logout", "--bogus"}).out, "已退出登录。\n");
  // --json=false falls back to the plain text output.
  EXPECT_EQ(Corvane({"logout", "--json=false"}).out, "已退出登录。\n");
  // --json counts as an argument nowhere else: a fixed count is checked without it.
  EXPECT_EQ(Corvane({"select", "7"}).out, "已选择节点：7\n");
  // Flag listings show the new flag.
  auto listing = Corvane({"start", "--bogus"});
  EXPECT_EQ(listing.exit_code, 1);
  // The usage listing for a flag error must include the -json flag and its description.
  EXPECT_THAT(listing.err, HasSubstr("  -json\n    \t以 JSON 输出结果\n"));
}

TEST_F(JsonOutputTest, StatusWatchPrintsALineWhenTheStatusChanges) {
  const std::string out_path = box_.Path("watch.out");
  auto watch =
      testsupport::BackgroundProcess::Start(CORVANE_BINARY, {"status", "--watch", "--json"},
                                            {.env = Env()}, out_path, box_.Path("watch.err"));
  // Up to 10 s for the watcher to print `count` lines.
  auto lines_after = [&](std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      std::string text = Exists(out_path) ? ReadFile(out_path) : "";
      lines.clear();
      for (std::size_t at = 0, feed; (feed = text.find('\n', at)) != std::string::npos;
           at = feed + 1) {
        lines.push_back(text.substr(at, feed - at));
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
  };
  auto first = lines_after(1);
  ASSERT_EQ(first.size(), 1u);
  // The first line has no selected_node_id, so the later select 9 is a real change that has to
  // produce a new line.
  EXPECT_EQ(json::Parse(first[0])->Find("selected_node_id"), nullptr);

  ASSERT_EQ(Corvane({"select", "9"}).exit_code, 0);
  auto second = lines_after(2);
  ASSERT_EQ(second.size(), 2u) << ReadFile(box_.Path("watch.err"));
  auto changed = json::Parse(second[1]);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(HasMembers(*changed, *json::Parse(R"({"selected_node_id":9})")));
  // Nothing changes after that, so nothing more is printed within two more checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // lines_after returns as soon as two lines exist, so a third line printed during the wait would
  // show up here as a size of 3.
  EXPECT_EQ(lines_after(2).size(), 2u);
  EXPECT_TRUE(watch.Running());
  // The watcher must still be running after all these checks, and it is stopped only here, at the
  // end.
  watch.Stop();
}

}  // namespace
}  // namespace corvane
