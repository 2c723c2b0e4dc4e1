#pragma once

#include <atomic>
#include <cstdint>

namespace backup::utils {

// AtomicBool is a completion flag shared by several threads: reads are single
// atomic loads and writes single atomic exchanges. A new flag reads false.
class AtomicBool {
 public:
  AtomicBool() = default;
  explicit AtomicBool(bool value) : value_(value ? 1 : 0) {}
  AtomicBool(const AtomicBool&) = delete;
  AtomicBool& operator=(const AtomicBool&) = delete;

  bool Load() const { return value_.load() == 1; }
  void Store(bool b) { value_.exchange(b ? 1 : 0); }

 private:
  std::atomic<uint32_t> value_{0};
};

}  // namespace backup::utils
