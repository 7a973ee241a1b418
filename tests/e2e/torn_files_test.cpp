// The files the program owns are replaced as a whole: other processes reading them while
// commands save them concurrently only ever find a complete file.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using testsupport::RunCorvane;

TEST(TornFilesTest, ConcurrentSavesNeverShowAPartialSettingsFile) {
  testsupport::Sandbox box;
  const auto env = box.Env();
  ASSERT_EQ(RunCorvane({"select", "1"}, {.env = env}).exit_code, 0);
  const std::string path = box.settings_path();
  const std::regex whole(
      "\\{\n  \"selected_node_id\": [0-9]+,\n  \"route_mode\": \"(rule|global)\"\n\\}\n");

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done) {
      // Read with the program's own reader: a missing file would be a fault too.
      auto content = files::ReadFile(path);
      ++reads;
      if (!content) {
        torn.push_back(content.error().message());
      } else if (!std::regex_match(*content, whole)) {
        torn.push_back(*content);
      }
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        auto r = w == 2 ? RunCorvane({"route-mode", i % 2 ? "rule" : "global"}, {.env = env})
                        : RunCorvane({"select", std::to_string(100 * w + i + 1)}, {.env = env});
        if (r.exit_code != 0) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads.load()
                            << " reads found a partial file, the first: " << torn.front();
}

}  // namespace
}  // namespace corvane
