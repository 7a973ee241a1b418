// A bounded pool of threads for work that may block for seconds. It never queues: work is
// taken only when a thread is free to start it at once, so a caller can answer "busy" instead
// of letting requests pile up behind a stuck one. Threads are started on first need, up to
// the limit, and then kept for later work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::web {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `work` on a free thread and returns true; returns false (and drops both) when
  // every thread is busy, the limit is reached, or the pool has been stopped. `then` runs on
  // the same thread after `work`, once the thread counts as free again, so whatever `then`
  // lets happen next (a reply, and the client's next request) finds the thread available.
  bool TrySubmit(std::function<void()> work, std::function<void()> then);

  // Lets running work finish, then ends every thread. Idempotent; call it from no pool thread.
  void Stop();

 private:
  void RunWorker();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable work_ready_;
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  std::deque<Job> pending_;  // at most as many as threads waiting for work
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for work, less the work handed to them
  bool stopping_ = false;
};

}  // namespace corvane::web
