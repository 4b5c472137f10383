// pool.h — threads for independent jobs whose results are taken back in the order the jobs were given: the blocks
// of a stream. Threads start as jobs need them, up to the number allowed; when a job fails, those given after it
// stop, and the owner meets the failure when it reaches that job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn {

class ordered_pool;

// One job: its work, run once on a thread of the pool (on the owner's own when no thread can be started).
class pool_job {
 public:
  virtual ~pool_job() = default;
  virtual void run(const ordered_pool& pool) = 0;

 private:
  friend class ordered_pool;
  uint64_t number_ = 0;
  bool finished_ = false;
  std::exception_ptr failure_;
};

// Thrown inside a job that stops because a job given before it failed, or because the pool closes.
struct job_stopped {};

class ordered_pool {
 public:
  explicit ordered_pool(int threads);
  // Stops the jobs still held and waits for those running.
  ~ordered_pool();
  ordered_pool(const ordered_pool&) = delete;
  ordered_pool& operator=(const ordered_pool&) = delete;

  // Hands a job to the pool, which holds it until the owner takes it back.
  void give(std::unique_ptr<pool_job> job);
  // Jobs given and not yet taken back.
  size_t held() const { return held_.size(); }
  // The oldest job held, once it has finished (`wait`: waiting for it), else null; a failed job's failure is
  // thrown (the job stays held).
  pool_job* front(bool wait);
  // Takes the oldest job back, finished or not: its memory goes back.
  void pop();
  // Whether a job held has failed: those after it have stopped or will.
  bool failed() const { return stop_from_.load(std::memory_order_relaxed) != no_stop; }
  // Whether `job` is to stop: a job given before it failed, or the pool closes. Jobs call it as they work.
  bool stopping(const pool_job& job) const { return job.number_ >= stop_from_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t no_stop = UINT64_MAX;
  void work();
  void finish(pool_job* job, std::exception_ptr failure);

  const size_t limit_;
  std::deque<std::unique_ptr<pool_job>> held_;  // the owner's, in order
  std::mutex lock_;
  std::condition_variable queued_cv_, finished_cv_;
  std::deque<pool_job*> queued_;  // given, not yet started
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closing_ = false;
  uint64_t next_number_ = 0;
  std::atomic<uint64_t> stop_from_{no_stop};
};

}  // namespace qarn
