#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace backup::utils {

// TimedMutex is a mutex whose lock may give up at a deadline (lock, unlock,
// try_lock_until: usable with std::lock_guard and std::unique_lock). It is
// built on a condition variable rather than on std::timed_mutex, whose timed
// lock the thread sanitizer does not see, so that a lock taken with a
// deadline reads as unlocked to it. Any thread may call any method; unlock
// only by the thread that holds it.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !held_; });
    held_ = true;
  }

  // True when the lock was taken by `deadline` (one already past still takes a
  // free lock).
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!free_.wait_until(lock, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace backup::utils
