#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace backup::utils {

// ByteBudget bounds the bytes that producers have handed on and consumers not
// yet finished with. Acquire waits while the bytes in use and the new ones
// together exceed the capacity, except when nothing is in use, so one item
// larger than the capacity still passes alone. Any thread may call any method.
class ByteBudget {
 public:
  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // The rule, for queues that keep their own count: `n` more bytes fit beside
  // `used` within `capacity`, or nothing is in use.
  static bool Admits(size_t used, size_t n, size_t capacity) {
    return used == 0 || used + n <= capacity;
  }

  void Acquire(size_t n) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return Admits(used_, n, capacity_); });
    used_ += n;
  }

  void Release(size_t n) {
    {
      std::lock_guard lock(mu_);
      used_ -= n;
    }
    room_.notify_all();
  }

  size_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t used_ = 0;
};

}  // namespace backup::utils
