#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/read_ahead_budget.h"

namespace backup::utils {

// LargeSpares keeps the buffers of large values that their consumer is done with, so that a
// reader fills them again instead of having new ones made. Every allocation of a megabyte or
// more is a mapping of its own, given back to the system when freed (so that freed values do
// not stay with the arena of each thread that made them); a new one is faulted in and zeroed
// page by page as it is first written, and a stream of large values paid that twice over in
// the kernel, once per value.
//
// The buffers are kept only while the read-ahead budget the values were read under has room
// for them beside what it holds: what the budget holds and what is kept together stay within
// its capacity, so keeping them costs no memory the bound did not allow already. A value comes
// back with the share that paid for it (Recycle), whose room its buffer may then take over; a
// reader borrows a buffer for a value it is about to read (Lend) and, once it holds a share,
// trims the spares back to the room left (Trim).
//
// Any thread may call any method. It holds its budget.
class LargeSpares {
 public:
  // The allocator maps every block of this many bytes or more on its own and gives it back
  // when it is freed (the programs set it so at start-up).
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
  // Buffers of this capacity or more are kept: with the string's terminator and the
  // allocator's header their block is one of those mapped on their own. The allocator
  // reuses smaller ones itself.
  static constexpr std::size_t kMinCapacity = kMappedFrom - 64;

  explicit LargeSpares(std::shared_ptr<const ReadAheadBudget> budget)
      : budget_(std::move(budget)) {}
  LargeSpares(const LargeSpares&) = delete;
  LargeSpares& operator=(const LargeSpares&) = delete;

  // Takes back a value its consumer is done with, and the share of this budget that paid for
  // it: the share goes back, and the value's buffer is kept when it is large and the budget
  // has room for it beside what it holds and what is kept already.
  void Recycle(std::string value, ReadAheadBudget::Share share);

  // Moves into `into` (replacing what it held) a kept buffer that holds `size` bytes and is
  // at most half as large again; false when none fits.
  bool Lend(std::string& into, std::size_t size);

  // Frees kept buffers, the oldest first, until they fit beside what the budget holds.
  void Trim();

  // The capacity of the buffers kept now.
  std::size_t KeptBytes() const { return kept_bytes_.load(); }

 private:
  const std::shared_ptr<const ReadAheadBudget> budget_;
  std::mutex mu_;
  std::vector<std::string> kept_;  // guarded by mu_, oldest first
  // Of kept_; changed under mu_, read without it.
  std::atomic<std::size_t> kept_bytes_{0};
};

}  // namespace backup::utils
