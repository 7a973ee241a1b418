// A bounded pool of threads for work that may block for seconds. Threads are started on first
// need, up to the limit, and then kept for later work. Once every thread is busy, up to
// `max_waiting` jobs wait in order for one to come free; beyond that work is refused, so a
// caller can answer "busy" instead of letting requests pile up without end behind stuck ones.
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
  explicit WorkerPool(std::size_t max_threads, std::size_t max_waiting = 0)
      : max_threads_(max_threads), max_waiting_(max_waiting) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `work` to a free thread, or queues it behind the work already waiting, and returns
  // true; returns false (and drops both) when every thread is busy and `max_waiting` jobs
  // already wait, or the pool has been stopped. `then` runs on the same thread after `work`,
  // once the thread counts as free again, so whatever `then` lets happen next (a reply, and
  // the client's next request) finds the thread available.
  bool TrySubmit(std::function<void()> work, std::function<void()> then);

  // Drops the work that still waits for a thread, lets running work finish, then ends every
  // thread. Idempotent; call it from no pool thread.
  void Stop();

  // Jobs handed to the pool that no thread has started yet.
  std::size_t Waiting() const;

 private:
  void RunWorker();

  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  std::deque<Job> pending_;  // in the order submitted
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;  // threads not running a job: each takes the next pending one
  bool stopping_ = false;
};

}  // namespace corvane::web
