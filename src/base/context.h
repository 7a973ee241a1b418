// Deadlines and cancellation. A Context is a cheap handle: copies share state, and a context
// derived with WithTimeout or WithCancel ends when its parent ends. The earliest deadline along
// the chain wins. Errors read "context deadline exceeded" and "context canceled".
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvane {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends at the earlier of the parent's deadline and now + timeout.
  Context WithTimeout(Duration timeout) const;
  // A child that ends when Cancel() is called on it (or on an ancestor).
  Context WithCancel() const;

  // Ends this context and every context derived from it. Safe from any thread; idempotent.
  void Cancel() const;

  // True once the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Why the context ended, or nothing while it is alive.
  std::optional<Failure> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until the context ends, whichever comes first. True when the full
  // duration elapsed with the context still alive.
  bool SleepFor(Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Errors a context reports.
Failure DeadlineExceededError();
Failure CanceledError();
bool IsDeadlineExceeded(const Failure& error);
bool IsCanceled(const Failure& error);

}  // namespace corvane
