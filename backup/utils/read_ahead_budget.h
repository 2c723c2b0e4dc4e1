#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace backup::utils {

// ReadAheadBudget bounds what readers have taken in and nobody downstream has finished
// with yet, in bytes and in items (documents, packets): the export's stream bytes read
// and not yet written, the import's documents read and not yet answered. A reader takes a
// share of the budget for what it is about to hand on and hands it on only once it has
// the share; the share travels with what it pays for and goes back when its last holder
// lets go of it.
//
// A share fits while what is held and it together stay within both capacities; one
// larger than the room left fits only when nothing at all is held, so it passes alone
// and no reader is stuck for ever (TryTakeWithin never lets one pass so). Readers that
// find no room wait in line, first come first served: while anyone waits, nobody takes
// room past them, so a waiting large share is never starved by a stream of small ones,
// and a waiting reader gets room in its turn.
//
// Any thread may take and give back; a Waiter is one reader's place in the line and is used
// by that reader alone, but may be stopped from any thread. A budget must outlive its
// shares and waiters.
class ReadAheadBudget {
 public:
  // What one budget can count: what is held is one word (see held_). A capacity beyond
  // these is taken as these, and so is a share: none comes near them in memory.
  static constexpr std::size_t kMaxBytes = (std::size_t{1} << 40) - 1;  // 1 TiB
  static constexpr std::size_t kMaxItems = (std::size_t{1} << 24) - 1;  // 16 M

  class Share;
  class Waiter;

  // A budget of `bytes` that counts no items (any number fits).
  explicit ReadAheadBudget(std::size_t bytes) : ReadAheadBudget(bytes, kMaxItems) {}
  ReadAheadBudget(std::size_t bytes, std::size_t items);
  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

  // `bytes` and `items` when they fit now and nobody waits for room; an empty share
  // otherwise.
  Share TryTake(std::size_t bytes, std::size_t items = 0);
  // As TryTake, but only within the capacities: a share larger than the room left is
  // refused even when nothing is held. For room that bounds what is kept only to be
  // spared making it again, whose taker lets go of what does not fit rather than wait:
  // there no share need pass alone, and one that did would hold more than the room.
  Share TryTakeWithin(std::size_t bytes, std::size_t items = 0);
  // `bytes` and `items`, waiting in line for them when they do not fit now or others wait
  // before; an empty share once `waiter` is stopped (before or during the wait).
  Share Take(std::size_t bytes, Waiter& waiter);
  Share Take(std::size_t bytes, std::size_t items, Waiter& waiter);

  std::size_t Capacity() const { return capacity_bytes_; }
  std::size_t ItemCapacity() const { return capacity_items_; }
  // Bytes and items held by shares now.
  std::size_t Held() const { return BytesOf(held_.load()); }
  std::size_t HeldItems() const { return ItemsOf(held_.load()); }
  // Readers waiting in line now.
  std::size_t Waiting() const { return waiting_.load(); }

 private:
  static constexpr int kByteBits = 40;
  static std::uint64_t Pack(std::size_t bytes, std::size_t items) {
    return (static_cast<std::uint64_t>(items) << kByteBits) | bytes;
  }
  static std::size_t BytesOf(std::uint64_t held) { return held & kMaxBytes; }
  static std::size_t ItemsOf(std::uint64_t held) { return held >> kByteBits; }

  // Whether a share larger than the room left passes when nothing is held.
  enum class Alone { kPasses, kRefused };
  Share TryTake(std::size_t bytes, std::size_t items, Alone alone);
  // Whether `bytes` and `items` fit beside `held`.
  bool Fits(std::uint64_t held, std::size_t bytes, std::size_t items, Alone alone) const;
  // Adds to what is held when it fits.
  bool TryAdd(std::size_t bytes, std::size_t items, Alone alone);
  void Give(std::size_t bytes, std::size_t items);
  // Grants room to the waiters at the head of the line while it fits; with mu_ held.
  void GrantLocked();

  const std::size_t capacity_bytes_;
  const std::size_t capacity_items_;
  // Bytes in the low kByteBits bits, items above: one compare-and-swap takes both, so
  // taking a share stays lock-free.
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::size_t> waiting_{0};  // changed under mu_, read without it
  std::mutex mu_;
  std::deque<Waiter*> line_;  // guarded by mu_
};

// Share is bytes and items held of one budget, given back when it is destroyed or Reset.
// Move-only, so whatever path it takes it is given back exactly once. Not thread-safe
// itself.
class ReadAheadBudget::Share {
 public:
  Share() = default;
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { Reset(); }

  // Whether it holds anything of a budget (a share of nothing still names its budget).
  explicit operator bool() const { return budget_ != nullptr; }
  std::size_t Bytes() const { return bytes_; }
  std::size_t Items() const { return items_; }
  // Makes `other` part of this share, leaving it empty; false (and nothing changed) when
  // the two belong to different budgets.
  bool Absorb(Share& other);
  // Carves up to `bytes` and `items` off this share into a share of their own, for a
  // part of what it pays for that goes its own way (one document of a batch); this share
  // keeps the rest. An empty share when this one is.
  Share Split(std::size_t bytes, std::size_t items);
  // Gives everything back now.
  void Reset();

 private:
  friend class ReadAheadBudget;
  Share(ReadAheadBudget* budget, std::size_t bytes, std::size_t items)
      : budget_(budget), bytes_(bytes), items_(items) {}

  ReadAheadBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t items_ = 0;
};

// Waiter is one reader's place in the line of a budget. Its reader waits through it; Stop,
// from any thread, ends that wait and every later one (the reader is closing). Used with
// one budget only.
class ReadAheadBudget::Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Stop();
  bool Stopped() const { return stopped_.load(); }

 private:
  friend class ReadAheadBudget;

  std::atomic<bool> stopped_{false};
  // The budget it waits at (set on its first wait), for Stop to wake it there.
  std::atomic<ReadAheadBudget*> at_{nullptr};
  // Guarded by the budget's mu_.
  std::size_t need_bytes_ = 0;
  std::size_t need_items_ = 0;
  bool granted_ = false;
  std::condition_variable wake_;
};

}  // namespace backup::utils
