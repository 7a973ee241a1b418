/*
 * Tests SessionStore, which saves a UserSession as compact one-line JSON in a 0600 file under 0755
 * parent directories, and loads it back. Load treats a missing file, or content it cannot use, as
 * no session, and deletes an unusable file. Other read failures are returned as errors. The
 * fixture clears the umask, so the modes checked come from the store and not from the process.
 */
#include "store/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::store {
namespace {

using testsupport::Exists;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::Sandbox;

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  Sandbox box_;
  SessionStore store_{box_.Path("config/corvane/session.json")};
  mode_t old_umask_ = 0;
};

TEST_F(SessionStoreTest, SaveWritesCompactJsonWithModes) {
  // The fields map to email, token, vip_end_time, is_vip and mb in that order. The token's leading
  // space is kept, and <, > and & are escaped.
  UserSession session{"a@b.c", " tok<en>&", "2025-12-31 23:59:59", true, 1024};
  ASSERT_TRUE(store_.Save(session));
  EXPECT_EQ(
      ReadFile(store_.Path),
      R"({"email":"a@b.c","token":" tok\u003cen\u003e\u0026","vip_end_time":"2025-12-31 23:59:59","is_vip":true,"mb":1024})");
  EXPECT_EQ(FileMode(store_.Path), 0600);
  EXPECT_EQ(FileMode(box_.Path("config")), 0755);
  EXPECT_EQ(FileMode(box_.Path("config/corvane")), 0755);
}

TEST_F(SessionStoreTest, AllowanceIsWrittenInItsShortestForm) {
  // 1e20 is written out in full while 1e21 switches to an exponent, and 0.000001 stays plain while
  // 1e-7 does not. Each value must load back exactly.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {10.5, "10.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [mb, text] : cases) {
    ASSERT_TRUE(store_.Save({"e", "t", "", false, mb}));
    EXPECT_EQ(ReadFile(store_.Path),
              R"({"email":"e","token":"t","vip_end_time":"","is_vip":false,"mb":)" + text + "}")
        << mb;
    auto loaded = store_.Load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->MB, mb);
  }
}

TEST_F(SessionStoreTest, AllowanceWithoutAJsonFormIsAnErrorAndLeavesTheFile) {
  ASSERT_TRUE(store_.Save({"e", "t", "", false, 1}));
  const std::string before = ReadFile(store_.Path);
  // NaN has no JSON form, so Save fails and the earlier file stays byte for byte.
  auto saved = store_.Save({"e", "t2", "", false, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(ReadFile(store_.Path), before);
}

TEST_F(SessionStoreTest, SaveTightensAnExistingLooseFile) {
  testsupport::WriteFile(store_.Path, "{}", 0644);
  // The helper made the directories under this fixture's empty umask; the store would refuse them.
  for (const char* dir : {"config", "config/corvane"}) ::chmod(box_.Path(dir).c_str(), 0755);
  // A 0644 file left by someone else comes out 0600 after the save.
  auto saved = store_.Save({"a@b.c", "t", "", false, 0});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(FileMode(store_.Path), 0600);
}

TEST_F(SessionStoreTest, LoadRoundTripsAndIgnoresUnknownKeys) {
  // Then a hand-written file shows that Email matches case-insensitively, unknown keys are ignored
  // and a missing mb reads as 0.
  UserSession saved{"a@b.c", "  ", "never", true, 10.5};  // a blank token still counts
  ASSERT_TRUE(store_.Save(saved));
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Email, "a@b.c");
  EXPECT_EQ((*loaded)->Token, "  ");
  EXPECT_EQ((*loaded)->VipEndTime, "never");
  EXPECT_TRUE((*loaded)->IsVIP);
  EXPECT_EQ((*loaded)->MB, 10.5);

  testsupport::WriteFile(store_.Path, R"({"token":"t","extra":{"a":[1]},"Email":"x@y"})", 0600);
  loaded = store_.Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token, "t");
  EXPECT_EQ((*loaded)->Email, "x@y");
  EXPECT_EQ((*loaded)->MB, 0);
}

TEST_F(SessionStoreTest, UnusableFileIsDeletedAndMeansNoSession) {
  // Each is empty, not JSON, cut off, missing a non-empty token, a non-object, or has a member of
  // the wrong type. Load returns no session without an error and deletes the file.
  const std::vector<std::string> unusable = {
      "",
      "not json",
      R"({"email":"a@b.c","token":"t")",  // truncated
      R"({"email":"a@b.c","token":""})",
      R"({"email":"a@b.c"})",
      "{}",
      "null",
      R"(["t"])",
      R"({"token":"t","mb":"1"})",
      R"({"token":"t","is_vip":1})",
      R"({"token":7})",
  };
  for (const std::string& content : unusable) {
    testsupport::WriteFile(store_.Path, content, 0600);
    auto loaded = store_.Load();
    ASSERT_TRUE(loaded) << content << ": " << loaded.error().message();
    EXPECT_FALSE(loaded->has_value()) << content;
    EXPECT_FALSE(Exists(store_.Path)) << content;
  }
}

TEST_F(SessionStoreTest, MissingFileIsNoSessionAndOtherReadFailuresAreErrors) {
  // A missing file is not an error.
  auto missing = store_.Load();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_EQ(::mkdir(box_.Path("config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(box_.Path("config/corvane").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(store_.Path.c_str(), 0755), 0);
  auto directory = store_.Load();
  ASSERT_FALSE(directory);
  // A directory in the file's place is a real read error and is left in place.
  EXPECT_EQ(directory.error().message(), "read " + store_.Path + ": is a directory");
  EXPECT_TRUE(Exists(store_.Path));
}

TEST_F(SessionStoreTest, ClearIsIdempotentButReportsRealFailures) {
  // Clearing a file that is already gone succeeds every time.
  ASSERT_TRUE(store_.Save({"a@b.c", "t", "", false, 0}));
  EXPECT_TRUE(store_.Clear());
  EXPECT_FALSE(Exists(store_.Path));
  EXPECT_TRUE(store_.Clear());
  EXPECT_TRUE(store_.Clear());

  // A non-empty directory cannot be removed, so Clear reports the system's error.
  testsupport::WriteFile(store_.Path + "/inside", "");  // a non-empty directory in the way
  auto cleared = store_.Clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "remove " + store_.Path + ": directory not empty");
}

}  // namespace
}  // namespace corvane::store
