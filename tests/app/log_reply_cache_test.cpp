// The log reply cache: the same bytes as the uncached reply, kept while the log stands still and
// never served for a log that has changed.
#include "app/log_reply_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/service.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::app {
namespace {

std::string Lines(int from, int to) {
  std::string log;
  for (int i = from; i <= to; ++i) log += "2026-01-01 INFO line " + std::to_string(i) + "\n";
  return log;
}

// The reply the console gave before it kept any.
std::string Uncached(const Service& service, std::int64_t lines) {
  auto tail = TailLog(service, lines);
  EXPECT_TRUE(tail) << tail.error().message();
  return tail ? LogLinesJSON(*tail) : "";
}

class LogReplyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.StateDir = box_.Path("state"); }
  std::string Log() const { return box_.Path("state/sing-box.log"); }

  testsupport::Sandbox box_;
  Service service_;
};

// With no settling time every reply is kept, so each change below meets a kept reply.
TEST_F(LogReplyCacheTest, AChangedLogIsReadAgain) {
  struct Case {
    const char* change;
    std::function<void(const std::string& log)> apply;
  } cases[] = {
      {"a line appended",
       [](const std::string& log) {
         const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         const std::string line = "2026-01-01 INFO appended\n";
         EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
         ::close(fd);
       }},
      {"truncated", [](const std::string& log) { ASSERT_EQ(::truncate(log.c_str(), 0), 0); }},
      {"cut to fewer lines",
       [](const std::string& log) { testsupport::WriteFile(log, Lines(100, 249)); }},
      {"replaced by a file of the same size and modification time",
       [](const std::string& log) {
         struct stat old {};
         ASSERT_EQ(::stat(log.c_str(), &old), 0);
         const std::string next = log + ".next";
         testsupport::WriteFile(next, Lines(500, 799));
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
         ASSERT_EQ(std::rename(next.c_str(), log.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    LogReplyCache cache(std::chrono::nanoseconds(0));
    testsupport::WriteFile(Log(), Lines(100, 399));
    const auto first = cache.Reply(service_, 200);
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, Uncached(service_, 200));
    const auto again = cache.Reply(service_, 0);  // 0 asks for the default of 200 lines
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get()) << "an unchanged log is not read again";

    c.apply(Log());
    const auto after = cache.Reply(service_, 200);
    ASSERT_TRUE(after);
    EXPECT_EQ(**after, Uncached(service_, 200));
    EXPECT_NE(**after, **first);
  }
}

TEST_F(LogReplyCacheTest, EachLineCountHasItsOwnReply) {
  LogReplyCache cache(std::chrono::nanoseconds(0));
  testsupport::WriteFile(Log(), Lines(1, 3000));
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t asked : {1, 5, 200, 5000, 7}) {
      const auto reply = cache.Reply(service_, asked);
      ASSERT_TRUE(reply);
      EXPECT_EQ(**reply, Uncached(service_, asked)) << asked;
    }
  }
}

// A log written moments ago is not kept: its times would not tell a rewrite of the same size
// within the same tick of the file system's clock from the content read.
TEST_F(LogReplyCacheTest, AFreshLogIsNotKept) {
  LogReplyCache cache;
  testsupport::WriteFile(Log(), Lines(100, 399));
  const auto first = cache.Reply(service_, 200);
  ASSERT_TRUE(first);
  testsupport::WriteFile(Log(), Lines(500, 799));  // the same size, in place
  const auto second = cache.Reply(service_, 200);
  ASSERT_TRUE(second);
  EXPECT_NE(**second, **first);
  EXPECT_EQ(**second, Uncached(service_, 200));
}

TEST_F(LogReplyCacheTest, MissingAndRefusedLogsAnswerAsUncached) {
  LogReplyCache cache(std::chrono::nanoseconds(0));
  const auto missing = cache.Reply(service_, 200);
  ASSERT_TRUE(missing);
  EXPECT_EQ(**missing, R"({"path":")" + Log() + R"(","lines":[]})");

  testsupport::WriteFile(box_.Path("elsewhere"), Lines(1, 10));
  std::filesystem::create_directories(box_.Path("state"));
  ASSERT_EQ(::symlink(box_.Path("elsewhere").c_str(), Log().c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    const auto link = cache.Reply(service_, 200);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "open " + Log() + ": is a symbolic link");
  }
}

}  // namespace
}  // namespace corvane::app
