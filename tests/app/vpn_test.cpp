// The VPN operations' own steps: the log tail, the path check, the JSON forms of the records.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/service.h"
#include "app/vpn_internal.h"
#include "base/json.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::app {
namespace {

TEST(TailLinesTest, KeepsInnerEmptyLinesAndDropsTrailingLineFeeds) {
  testsupport::Sandbox box;
  struct Case {
    std::string content;
    std::int64_t count;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n\n\n", 10, {"a", "b"}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\r\nb\r\n", 10, {"a\r", "b\r"}},
      {"1\n2\n3\n4\n", 2, {"3", "4"}},
      {"\n\n", 5, {}},
      {"", 5, {}},
  };
  // Trailing line feeds are dropped while inner empty lines stay. A carriage return is not a
  // separator and stays on its line. A count of 2 over four lines keeps "3" and "4". A file of
  // only line feeds yields no lines.
  for (const auto& c : cases) {
    testsupport::WriteFile(box.Path("log"), c.content);
    auto lines = tailLines(box.Path("log"), c.count);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.lines) << testing::PrintToString(c.content);
  }
  // A missing file is an error for tailLines, unlike TailLog below, which turns it into an empty
  // tail.
  EXPECT_FALSE(tailLines(box.Path("missing"), 3));
}

TEST(TailLinesTest, ReadsFurtherBackWhenLinesAreLongerThanUsual) {
  // Lines of a kilobyte: the first window from the end holds only a few dozen of them.
  testsupport::Sandbox box;
  const std::string pad(999, 'x');
  std::string log;
  // Each line is its number, then 999 x's, then a line feed, about a kilobyte each, 300 lines in
  // all.
  for (int i = 1; i <= 300; ++i) log += std::to_string(i) + pad + "\n";
  testsupport::WriteFile(box.Path("log"), log);
  for (std::int64_t count : {1, 40, 200, 300, 1000}) {
    auto lines = tailLines(box.Path("log"), count);
    ASSERT_TRUE(lines);
    // Asking for more than 300 returns all 300. For count 40, the first line is "261" plus the
    // padding and the last is "300" plus the padding.
    const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(count, 300));
    ASSERT_EQ(lines->size(), expected) << count;
    EXPECT_EQ(lines->front(), std::to_string(301 - expected) + pad) << count;
    EXPECT_EQ(lines->back(), "300" + pad) << count;
  }
}

TEST(TailLogTest, CountsAreBoundedAndAMissingLogIsEmpty) {
  testsupport::Sandbox box;
  Service service;
  service.StateDir = box.Path("state");
  // With no log file yet, TailLog still succeeds, returning an empty list and the path it would
  // read, StateDir plus "/sing-box.log".
  auto empty = TailLog(service, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Path, box.Path("state") + "/sing-box.log");
  EXPECT_TRUE(empty->Lines.empty());
  EXPECT_EQ(json::Write(ToJSON(*empty)), R"({"path":")" + empty->Path + R"(","lines":[]})");

  std::string log;
  for (int i = 1; i <= 2500; ++i) log += std::to_string(i) + "\n";
  testsupport::WriteFile(box.Path("state/sing-box.log"), log);
  struct Case {
    std::int64_t asked;
    std::size_t got;
    std::string first;
  } cases[] = {{0, 200, "2301"}, {-4, 200, "2301"}, {5000, 2000, "501"}, {3, 3, "2498"}};
  for (const auto& c : cases) {
    auto tail = TailLog(service, c.asked);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->Lines.size(), c.got) << c.asked;
    EXPECT_EQ(tail->Lines.front(), c.first) << c.asked;
  }
}

TEST(IsPathInDirTest, Table) {
  struct Case {
    std::string path, dir;
    bool inside;
  } cases[] = {{"/a/b/c", "/a/b", true},     {"/a/b", "/a/b", true},     {"/a/bc", "/a/b", false},
               {"/a/b/../x", "/a/b", false}, {"/a/b/..x", "/a/b", true}, {"x/y", "x", true}};
  for (const auto& c : cases) EXPECT_EQ(isPathInDir(c.path, c.dir), c.inside) << c.path;
}

TEST(StartErrorTest, LogTextIsAppendedOnlyWhenPresent) {
  const Failure cause("Clash API 返回 HTTP 500");
  // Log text of only white space adds nothing. Otherwise the trimmed log follows a label line on a
  // new line, and the original failure stays reachable as the cause.
  EXPECT_EQ(routeModeStartError(cause, " \n ").message(),
            "VPN 已启动但路由模式设置失败，已停止：Clash API 返回 HTTP 500");
  const Failure e = routeModeStartError(cause, "\nline 1\nline 2\n");
  EXPECT_EQ(e.message(),
            "VPN 已启动但路由模式设置失败，已停止：Clash API 返回 HTTP 500\nsing-box 日志：\nline "
            "1\nline 2");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), cause.message());
}

TEST(RecordsJsonTest, KeysOrderAndOmission) {
  Status idle;
  idle.SavedRouteMode = "global";
  // Absent parts are left out entirely: no session, no selected node, and a stopped VPN writes
  // only its running flag.
  EXPECT_EQ(json::Write(ToJSON(idle)), R"({"saved_route_mode":"global","vpn":{"running":false}})");

  Status full;
  full.Session = SessionStatus{"a@b.c", "2030", true, 10.5};
  // A selected node ID of 0 is still written, so presence decides whether the key appears, not the
  // value.
  full.SelectedNodeID = 0;
  full.SavedRouteMode = "rule";
  full.VPN = {.Running = true,
              .PID = 42,
              .NodeID = 7,
              .NodeName = "A&B",
              .RouteMode = "rule",
              .StartedAt = "2025-03-07T09:05:02.5+08:00",
              .CurrentRouteModeError = "x",
              .LogPath = "/s/sing-box.log"};
  EXPECT_EQ(json::Write(ToJSON(full)),
            R"({"session":{"email":"a@b.c","vip_end_time":"2030","is_vip":true,"mb":10.5},)"
            R"("selected_node_id":0,"saved_route_mode":"rule","vpn":{"running":true,"pid":42,)"
            R"("node_id":7,"node_name":"A\u0026B","route_mode":"rule",)"
            R"("started_at":"2025-03-07T09:05:02.5+08:00","current_route_mode_error":"x",)"
            R"("log_path":"/s/sing-box.log"}})");
  EXPECT_EQ(json::Write(ToJSON(StartResult{0, "", "global"})),
            R"({"node_id":0,"node_name":"","route_mode":"global"})");
  // The route mode is trimmed and lower-cased, and a mode such as "direct" becomes "global".
  EXPECT_EQ(RouteOrDefault(" RULE\n"), "rule");
  EXPECT_EQ(RouteOrDefault("direct"), "global");
}

// The log reply written straight from the lines gives the bytes of the tree it replaces.
TEST(RecordsJsonTest, LogLinesJSONIsTheTreeWritten) {
  const LogLines cases[] = {
      {"/s/sing-box.log", {}},
      {"/s/sing-box.log", {""}},
      {"/s/<x>&\"y\".log", {"INFO a\tb", "", "bad \xff utf-8 \xE2\x80\xA8 \x1b[2J", "东京"}},
  };
  for (const LogLines& lines : cases) {
    EXPECT_EQ(LogLinesJSON(lines), json::Write(ToJSON(lines)));
  }
}

}  // namespace
}  // namespace corvane::app
