#include "web/worker_pool.h"

#include <system_error>
#include <utility>

namespace corvane::web {

bool WorkerPool::TrySubmit(std::function<void()> work, std::function<void()> then) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (idle_ > 0) {
    --idle_;
    pending_.push_back({std::move(work), std::move(then)});
    lock.unlock();
    work_ready_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return false;
  pending_.push_back({std::move(work), std::move(then)});
  try {
    threads_.emplace_back([this] { RunWorker(); });
  } catch (const std::system_error&) {
    pending_.pop_back();  // no thread to run it: the caller answers busy
    return false;
  }
  return true;
}

void WorkerPool::RunWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;
    Job job = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    job.work();
    lock.lock();
    ++idle_;
    lock.unlock();
    job.then();
    job = {};  // whatever the job held goes before the thread waits again
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (auto& thread : threads) thread.join();
}

}  // namespace corvane::web
