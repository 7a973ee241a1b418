/*
 * Checks Context. Derived contexts inherit their parent's deadline and cancellation, and Err
 * reports why a context ended, with distinct messages for a deadline and a cancel. SleepFor
 * returns false when the context ends before the sleep does.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, DeadlinesAndCancellationEndDerivedContexts) {
  const Context root = Context::Background();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Deadline());

  const Context short_lived = root.WithTimeout(20ms);
  const Context longer = short_lived.WithTimeout(10s);  // the parent's earlier deadline wins
  EXPECT_LE(*longer.Deadline(), *short_lived.Deadline());
  // The sleep ends at the inherited 20 ms deadline instead of running 5 s.
  EXPECT_FALSE(longer.SleepFor(5s));
  ASSERT_TRUE(longer.Err());
  EXPECT_EQ(longer.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(*longer.Err()));

  const Context cancellable = root.WithCancel();
  const Context child = cancellable.WithTimeout(10s);
  cancellable.Cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(IsCanceled(*child.Err()));
  // Cancellation reaches derived contexts only, never the root they came from.
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, SleepWakesPromptlyWhenAnAncestorIsCancelled) {
  const Context parent = Context::Background().WithCancel();
  const Context child = parent.WithTimeout(30s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    parent.Cancel();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(child.SleepFor(30s));
  // The loose bound only checks that the sleep ended long before its 30 s.
  EXPECT_LT(Clock::now() - started, 5s);
  canceller.join();
  // A full sleep on a context that never ends returns true.
  EXPECT_TRUE(Context::Background().SleepFor(10ms));
}

}  // namespace
}  // namespace corvane
