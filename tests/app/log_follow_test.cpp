// Following the engine log: lines appended from now on, through creation, truncation,
// replacement and lines longer than the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/live.h"
#include "support/fs.h"
#include "support/sandbox.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// FollowLog running on its own thread, collecting what it hands over.
class Follower {
 public:
  explicit Follower(const Service& service)
      : ctx_(Context::Background().WithTimeout(20s)), thread_([this, &service] {
          result_ = FollowLog(service, ctx_, [this](std::string_view line) -> Result<void> {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
            return {};
          });
        }) {
    // The follower takes the log's current end as its start as soon as it runs.
    std::this_thread::sleep_for(300ms);
  }
  ~Follower() { Stop(); }

  // The lines so far, once there are at least `count` (or after 5 s).
  std::vector<std::string> WaitFor(std::size_t count) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu_);
        if (lines_.size() >= count) return lines_;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu_);
    return lines_;
  }

  Result<void> Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Result<void> result_;
  std::thread thread_;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

class FollowLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.StateDir = box_.Path("state");
    std::filesystem::create_directories(service_.StateDir);
  }
  std::string log() const { return service_.StateDir + "/sing-box.log"; }

  testsupport::Sandbox box_;
  Service service_;
};

TEST_F(FollowLogTest, HandsOverOnlyWhatIsAppendedAndHoldsAnUnfinishedLine) {
  testsupport::WriteFile(log(), "old 1\nold 2\n");
  Follower follower(service_);
  append(log(), "new 1\nnew ");
  EXPECT_EQ(follower.WaitFor(1), std::vector<std::string>{"new 1"});
  std::this_thread::sleep_for(400ms);
  append(log(), "2\n\nnew 3\n");
  EXPECT_EQ(follower.WaitFor(4), (std::vector<std::string>{"new 1", "new 2", "", "new 3"}));
  EXPECT_TRUE(follower.Stop().has_value());
}

TEST_F(FollowLogTest, SurvivesTheLogAppearingLaterBeingCutAndBeingReplaced) {
  Follower follower(service_);
  testsupport::WriteFile(log(), "first\n");
  EXPECT_EQ(follower.WaitFor(1), std::vector<std::string>{"first"});

  // Cut short (a new, shorter start): read from the new start.
  testsupport::WriteFile(log(), "");
  std::this_thread::sleep_for(400ms);
  append(log(), "after cut\n");
  EXPECT_EQ(follower.WaitFor(2), (std::vector<std::string>{"first", "after cut"}));

  // Replaced by another file, even a longer one: read from its start.
  testsupport::WriteFile(box_.Path("other"), "replaced 1 with a longer first line\nreplaced 2\n");
  std::filesystem::rename(box_.Path("other"), log());
  EXPECT_EQ(follower.WaitFor(4),
            (std::vector<std::string>{"first", "after cut", "replaced 1 with a longer first line",
                                      "replaced 2"}));
  EXPECT_TRUE(follower.Stop().has_value());
}

TEST_F(FollowLogTest, ALineLongerThanTheBoundComesInPieces) {
  Follower follower(service_);
  const std::string line(kMaxFollowedLine * 2 + 10, 'x');
  testsupport::WriteFile(log(), line + "\nshort\n");
  auto lines = follower.WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), kMaxFollowedLine);
  EXPECT_EQ(lines[1].size(), kMaxFollowedLine);
  EXPECT_EQ(lines[2], std::string(10, 'x'));
  EXPECT_EQ(lines[3], "short");
}

TEST_F(FollowLogTest, ALogThatIsNoRegularFileIsAnError) {
  std::filesystem::create_directory(log());
  const Context ctx = Context::Background().WithTimeout(5s);
  Result<void> st = FollowLog(service_, ctx, [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read " + log() + ": not a regular file");
}

}  // namespace
}  // namespace corvane::app
