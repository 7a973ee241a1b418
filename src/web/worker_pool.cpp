/*
 * Runs jobs on lazily started threads under one mutex. TrySubmit chooses between handing a job to
 * an idle thread, starting a new thread and queueing it. RunWorker keeps free_ in step: it lowers
 * the count when it takes a job and raises it again before running `then`.
 */
#include "web/worker_pool.h"

#include <system_error>
#include <utility>

namespace corvane::web {

bool WorkerPool::TrySubmit(std::function<void()> work, std::function<void()> then) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (pending_.size() < free_) {
    pending_.push_back({std::move(work), std::move(then)});
    lock.unlock();
    work_ready_.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    pending_.push_back({std::move(work), std::move(then)});
    try {
      threads_.emplace_back([this] { RunWorker(); });
      ++free_;
      return true;
    } catch (const std::system_error&) {
      pending_.pop_back();  // no thread to run it: it may still wait for a running one
      if (threads_.empty()) return false;
    }
  }
  // At this point pending_ holds at least free_ jobs, so the difference counts jobs no idle thread
  // will take. With max_waiting 1 and every thread busy, the first extra job queues and the second
  // is refused.
  if (pending_.size() - free_ >= max_waiting_) return false;
  pending_.push_back({std::move(work), std::move(then)});
  return true;
}

void WorkerPool::RunWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;
    Job job = std::move(pending_.front());
    pending_.pop_front();
    --free_;
    lock.unlock();
    job.work();
    lock.lock();
    ++free_;
    lock.unlock();
    job.then();
    job = {};  // whatever the job held goes before the thread waits again
    lock.lock();
  }
}

// Pending jobs are moved out under the lock and destroyed only after the threads are joined,
// outside it.
void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(pending_);
  }
  work_ready_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return pending_.size() > free_ ? pending_.size() - free_ : 0;
}

}  // namespace corvane::web
