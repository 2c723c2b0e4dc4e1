#pragma once

#include <atomic>

namespace backup::utils {

// AtomicBool is a flag that any thread may read and write.
class AtomicBool {
 public:
  explicit AtomicBool(bool value = false) : value_(value) {}
  bool Get() const { return value_.load(std::memory_order_acquire); }
  void Set(bool value) { value_.store(value, std::memory_order_release); }
  // Sets the flag to `desired` when it holds `expected`; true when it did.
  bool CompareAndSwap(bool expected, bool desired) {
    return value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  }

 private:
  std::atomic<bool> value_;
};

}  // namespace backup::utils
