/*
 * Tests SettingsStore. Load never writes, and falls back to no selected node and route mode global
 * when the file is missing, malformed or of the wrong shape. Save writes indented JSON, creates
 * 0755 parent directories and keeps the mode of an existing file. The fixture sets umask 022, so
 * new files come out 0644 unless a test changes it.
 */
#include "store/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::store {
namespace {

using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::Sandbox;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  Sandbox box_;
  SettingsStore store_{box_.Path("config/corvane/settings.json")};
  mode_t old_umask_ = 0;
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto settings = store_.Load();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->SelectedNodeID, std::nullopt);
  EXPECT_EQ(settings->RouteMode, "global");
  // Loading defaults must not create even the directory.
  EXPECT_FALSE(testsupport::Exists(box_.Path("config")));
}

TEST_F(SettingsStoreTest, LoadFallbacks) {
  struct Case {
    std::string content;
    std::optional<std::int64_t> node;
    std::string mode;
  };
  // An empty route mode falls back to global, while "RULE " is kept as is, without trimming or
  // lowercasing. Keys match without regard to case. A second value after the object, a string or
  // fractional id, or one above the largest int64 drops the whole file. A wrongly typed route mode
  // keeps a good id, whichever key comes first.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, "global"},
      {R"({"selected_node_id": null, "route_mode": ""})", std::nullopt, "global"},
      {R"({"selected_node_id": 7, "route_mode": "RULE "})", 7, "RULE "},
      {R"({"selected_node_id": 0, "route_mode": "rule", "extra": [1, {"x": 2}]})", 0, "rule"},
      {R"({"Selected_Node_ID": 3, "ROUTE_MODE": "rule"})", 3, "rule"},
      {R"({"selected_node_id": -4})", -4, "global"},
      {"", std::nullopt, "global"},
      {"not json", std::nullopt, "global"},
      {R"({"selected_node_id": 7, "route_mode": "rule")", std::nullopt, "global"},  // truncated
      {R"({"selected_node_id": 7, "route_mode": "rule"} {})", std::nullopt, "global"},
      {"null", std::nullopt, "global"},
      {"[7, \"rule\"]", std::nullopt, "global"},
      // A wrong-typed member: what was read correctly stays, the route mode falls back.
      {R"({"selected_node_id": 7, "route_mode": 5})", 7, "global"},
      {R"({"route_mode": 5, "selected_node_id": 7})", 7, "global"},
      {R"({"selected_node_id": "7", "route_mode": "rule"})", std::nullopt, "global"},
      {R"({"selected_node_id": 7.5, "route_mode": "rule"})", std::nullopt, "global"},
      {R"({"selected_node_id": 9223372036854775808, "route_mode": "rule"})", std::nullopt,
       "global"},
      {R"({"selected_node_id": 9223372036854775807})", 9223372036854775807, "global"},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(store_.Path, c.content);
    auto settings = store_.Load();
    ASSERT_TRUE(settings) << c.content << ": " << settings.error().message();
    EXPECT_EQ(settings->SelectedNodeID, c.node) << c.content;
    EXPECT_EQ(settings->RouteMode, c.mode) << c.content;
    EXPECT_EQ(ReadFile(store_.Path), c.content) << "Load must not rewrite the file";
  }
}

TEST_F(SettingsStoreTest, UnreadableFileReturnsTheReadError) {
  ASSERT_EQ(::mkdir(box_.Path("config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(box_.Path("config/corvane").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(store_.Path.c_str(), 0755), 0);  // a directory where the file should be
  auto settings = store_.Load();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "read " + store_.Path + ": is a directory");
}

TEST_F(SettingsStoreTest, SaveWritesTheIndentedFormByteForByte) {
  // The settings' two members are separate columns: GCC 12 at -O3 reports a false
  // -Wmaybe-uninitialized for a Settings nested in each row of the table.
  struct Case {
    std::optional<std::int64_t> node;
    std::string mode;
    std::string file;
  };
  // With no node the selected_node_id key is left out, an empty mode is written as global, and
  // quotes, <, > and & are escaped.
  const std::vector<Case> cases = {
      {std::nullopt, "rule", "{\n  \"route_mode\": \"rule\"\n}\n"},
      {0, "", "{\n  \"selected_node_id\": 0,\n  \"route_mode\": \"global\"\n}\n"},
      {-12, " Global ", "{\n  \"selected_node_id\": -12,\n  \"route_mode\": \" Global \"\n}\n"},
      {42, "a<b>&\"c\"",
       "{\n  \"selected_node_id\": 42,\n  \"route_mode\": "
       "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\"\n}\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.Save(Settings{c.node, c.mode}));
    EXPECT_EQ(ReadFile(store_.Path), c.file);
  }
}

TEST_F(SettingsStoreTest, SaveThenLoadRoundTrips) {
  // 2^53 + 1 cannot be held exactly by a double, so this round trip shows the id is kept as a
  // 64-bit integer.
  ASSERT_TRUE(store_.Save({9007199254740993, "rule"}));
  auto settings = store_.Load();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->SelectedNodeID, 9007199254740993);
  EXPECT_EQ(settings->RouteMode, "rule");
}

TEST_F(SettingsStoreTest, SaveCreatesDirectoriesAndKeepsAnExistingMode) {
  ::umask(0);
  ASSERT_TRUE(store_.Save({1, "rule"}));
  EXPECT_EQ(FileMode(box_.Path("config")), 0755);
  EXPECT_EQ(FileMode(box_.Path("config/corvane")), 0755);
  EXPECT_EQ(FileMode(store_.Path), 0644);

  // A 0600 file stays 0600 after the next save.
  ASSERT_EQ(::chmod(store_.Path.c_str(), 0600), 0);
  ASSERT_TRUE(store_.Save({2, "global"}));
  EXPECT_EQ(FileMode(store_.Path), 0600);
}

TEST_F(SettingsStoreTest, SaveReportsAFileInThePlaceOfTheDirectory) {
  testsupport::WriteFile(box_.Path("config"), "");
  // Creating the config directory fails because a regular file already has its name.
  auto saved = store_.Save({1, "rule"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "mkdir " + box_.Path("config") + ": not a directory");
}

}  // namespace
}  // namespace corvane::store
