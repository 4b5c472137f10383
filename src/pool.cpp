// pool.cpp — threads for independent jobs, taken back in order.
#include "pool.h"

#include <system_error>

namespace qarn {

ordered_pool::ordered_pool(int threads) : limit_(threads > 1 ? static_cast<size_t>(threads) : 1) {}

ordered_pool::~ordered_pool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
    stop_from_.store(0, std::memory_order_relaxed);
    queued_.clear();  // never started: nothing of them runs
  }
  queued_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ordered_pool::give(std::unique_ptr<pool_job> job) {
  pool_job* j = job.get();
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    j->number_ = next_number_++;
    held_.push_back(std::move(job));
    queued_.push_back(j);
    start = queued_.size() > idle_ && threads_.size() < limit_;  // no idle thread left for it
  }
  if (start) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: a pool without one runs the job on the owner's thread.
      if (threads_.empty()) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          queued_.pop_back();
        }
        std::exception_ptr failure;
        try {
          j->run(*this);
        } catch (...) {
          failure = std::current_exception();
        }
        finish(j, failure);
        return;
      }
    }
  }
  queued_cv_.notify_one();
}

void ordered_pool::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    idle_++;
    queued_cv_.wait(hold, [this] { return closing_ || !queued_.empty(); });
    idle_--;
    if (closing_) return;
    pool_job* j = queued_.front();
    queued_.pop_front();
    hold.unlock();
    std::exception_ptr failure;
    try {
      if (stopping(*j)) throw job_stopped();
      j->run(*this);
    } catch (...) {
      failure = std::current_exception();
    }
    finish(j, failure);
    hold.lock();
  }
}

void ordered_pool::finish(pool_job* job, std::exception_ptr failure) {
  if (failure) {
    // The jobs after this one stop: the owner will not take them further than this one's failure.
    uint64_t from = stop_from_.load(std::memory_order_relaxed);
    while (job->number_ + 1 < from &&
           !stop_from_.compare_exchange_weak(from, job->number_ + 1, std::memory_order_relaxed)) {
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    job->failure_ = failure;
    job->finished_ = true;
  }
  finished_cv_.notify_all();
}

pool_job* ordered_pool::front(bool wait) {
  if (held_.empty()) return nullptr;
  pool_job* j = held_.front().get();
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!j->finished_) {
      if (!wait) return nullptr;
      finished_cv_.wait(hold, [j] { return j->finished_; });
    }
  }
  if (j->failure_) std::rethrow_exception(j->failure_);
  return j;
}

void ordered_pool::pop() {
  if (held_.empty()) return;
  pool_job* j = held_.front().get();
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!j->finished_) {
      // Not started: it never will be. Running: it is told to stop, and waited for.
      bool queued = false;
      for (auto it = queued_.begin(); it != queued_.end(); ++it)
        if (*it == j) {
          queued_.erase(it);
          queued = true;
          break;
        }
      if (!queued) finished_cv_.wait(hold, [j] { return j->finished_; });
    }
  }
  held_.pop_front();
}

}  // namespace qarn
