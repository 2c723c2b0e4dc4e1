#pragma once

#include <atomic>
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
// inline storage). A producer takes buffers by the batch into a Stash of its own to keep
// the lock off its path; buffers in a stash still count against kMaxBytes until the stash
// lends them out, so the spares of the whole process stay within kMaxBytes however many
// producers keep a stash.
//
// Shared() is the process's one pool, made on first use and never destroyed, so threads
// ending at exit may still give back. Any thread may call any method.
class SpareStrings {
 public:
  static constexpr std::size_t kMaxCapacity = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  class Stash;

  SpareStrings() = default;
  SpareStrings(const SpareStrings&) = delete;
  SpareStrings& operator=(const SpareStrings&) = delete;

  static SpareStrings& Shared();

  // Keeps the buffers of `spent` that fit, cleared; the strings kept are left empty.
  void GiveBack(std::deque<std::string>& spent) {
    GiveBack(spent, [](std::string& s) -> std::string& { return s; });
  }
  // As above, for the string that `string_of` names in each element of `spent` (a value
  // queued beside the share that paid for it).
  template <class Spent, class StringOf>
  void GiveBack(Spent& spent, StringOf string_of) {
    std::lock_guard lock(mu_);
    for (auto& element : spent) {
      if (!KeepLocked(string_of(element))) return;
    }
  }
  // Appends up to `n` kept buffers, empty strings with their capacity, to `into`. They still
  // count against kMaxBytes until their holder Forgets them.
  void Take(std::vector<std::string>& into, std::size_t n);
  // A buffer of `capacity` that Take gave out is used up or freed: it no longer counts.
  void Forget(std::size_t capacity) { bytes_.fetch_sub(capacity); }

 private:
  // Keeps the buffer of `s`, cleared, when it fits; false once the pool is full. With mu_
  // held.
  bool KeepLocked(std::string& s);

  std::mutex mu_;
  std::vector<std::string> pool_;  // guarded by mu_
  // Of the pool and of the buffers taken and not yet forgotten; grows under mu_ only.
  std::atomic<std::size_t> bytes_{0};
};

// Stash is one producer's batch of spares from a pool, lent out one at a time: a buffer
// counts against the pool until it is lent, and those still here when the stash ends go
// back to the allocator. One thread only; the pool must outlive it.
class SpareStrings::Stash {
 public:
  // Takes `batch` buffers at a time from `pool`.
  Stash(SpareStrings& pool, std::size_t batch) : pool_(pool), batch_(batch) {}
  ~Stash();
  Stash(const Stash&) = delete;
  Stash& operator=(const Stash&) = delete;

  // Moves a spare buffer into `into` (replacing what it held); false when the pool has
  // none.
  bool Lend(std::string& into);

 private:
  SpareStrings& pool_;
  const std::size_t batch_;
  std::vector<std::string> buffers_;
};

}  // namespace backup::utils
