/*
 * Implements Context as a chain of shared State nodes, each holding its parent, its own optional
 * deadline and the time it was cancelled. Queries walk from the node up to the root. Deadline
 * takes the earliest deadline on the chain, and Err takes the earliest cancellation and weighs it
 * against that deadline. Cancel stamps only its own node, so descendants see it on their walk and
 * ancestors do not. Sleepers wait on one process-wide condition variable, which Cancel notifies.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace corvane {
namespace {

// Carried as the Failure payload so that IsDeadlineExceeded and IsCanceled can tell the two errors
// apart.
struct ContextErrorKind {
  bool deadline = false;
};

// Every cancellation wakes every sleeper, which then checks its own chain. Cancellations are
// rare, so one process-wide signal keeps sleepers from polling.
std::mutex g_wake_mu;
std::condition_variable g_wake_cv;

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  mutable std::mutex mu;
  // Set by the first Cancel only; later calls keep that first time.
  std::optional<Clock::time_point> cancelled_at;
};

Failure DeadlineExceededError() {
  return Failure::WithPayload("context deadline exceeded", ContextErrorKind{true});
}
Failure CanceledError() {
  return Failure::WithPayload("context canceled", ContextErrorKind{false});
}
bool IsDeadlineExceeded(const Failure& error) {
  const auto* k = error.Find<ContextErrorKind>();
  return k != nullptr && k->deadline;
}
bool IsCanceled(const Failure& error) {
  const auto* k = error.Find<ContextErrorKind>();
  return k != nullptr && !k->deadline;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Duration timeout) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = Clock::now() + timeout;
  return Context(std::move(s));
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  return Context(std::move(s));
}

void Context::Cancel() const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled_at) state_->cancelled_at = Clock::now();
  }
  std::lock_guard wake(g_wake_mu);
  g_wake_cv.notify_all();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

std::optional<Failure> Context::Err() const {
  std::optional<Clock::time_point> cancelled;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Each node is locked only while its own stamp is read.
    std::lock_guard lock(s->mu);
    if (s->cancelled_at && (!cancelled || *s->cancelled_at < *cancelled))
      cancelled = s->cancelled_at;
  }
  const auto deadline = Deadline();
  const auto now = Clock::now();
  const bool expired = deadline && now >= *deadline;
  // Whichever happened first wins. Cancelled at t=5 with a deadline at t=10 gives canceled; a
  // deadline at t=10 with a cancellation at t=12 gives deadline exceeded.
  if (cancelled && (!expired || *cancelled < *deadline)) return CanceledError();
  if (expired) return DeadlineExceededError();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

bool Context::SleepFor(Duration d) const {
  const auto until = Clock::now() + d;
  // g_wake_mu is held from the Done check into the wait. Cancel must take the same mutex before
  // notifying, so a cancellation that lands after the check still wakes this sleeper.
  std::unique_lock wake(g_wake_mu);
  while (true) {
    if (Done()) return false;
    if (Clock::now() >= until) return true;
    auto next = until;
    // Deadlines send no notification, so the wait also ends at the chain's deadline.
    if (auto dl = Deadline()) next = std::min(next, *dl);
    g_wake_cv.wait_until(wake, next);
  }
}

}  // namespace corvane
