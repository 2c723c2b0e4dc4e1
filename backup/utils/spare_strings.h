#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace backup::utils {

// SpareStrings keeps the buffers of strings a consumer is done with so that a producer on
// another thread can fill them again instead of allocating new ones. An export makes each
// value on a connection's reader thread and frees it on the file writer's: the allocator's
// per-thread caches do not carry memory between threads, so every value cost the reader
// an allocation from the shared heap, and that was most of the reader's time.
//
// It holds at most kMaxBytes of capacity, in buffers no larger than kMaxCapacity (a larger
// one goes back to the allocator, as does an empty one that never left its string's
// inline storage). A producer takes buffers by the batch to keep the lock off its path.
//
// Shared() is the process's one pool, made on first use and never destroyed, so threads
// ending at exit may still give back. Any thread may call any method.
class SpareStrings {
 public:
  static constexpr std::size_t kMaxCapacity = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  SpareStrings() = default;
  SpareStrings(const SpareStrings&) = delete;
  SpareStrings& operator=(const SpareStrings&) = delete;

  static SpareStrings& Shared();

  // Keeps the buffers of `spent` that fit, cleared; the strings kept are left empty.
  void GiveBack(std::deque<std::string>& spent);
  // Appends up to `n` kept buffers, empty strings with their capacity, to `into`.
  void Take(std::vector<std::string>& into, std::size_t n);

 private:
  std::mutex mu_;
  std::vector<std::string> pool_;
  std::size_t bytes_ = 0;
};

}  // namespace backup::utils
