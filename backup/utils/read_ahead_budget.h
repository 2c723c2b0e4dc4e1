#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace backup::utils {

// ReadAheadBudget bounds the bytes that readers have taken in and that nobody downstream
// has finished with yet. A reader takes a share of the budget for what it is about to read
// and reads it only once it has the share; the share goes back when its last holder lets go
// of it (see ReadAheadHandOver for how it travels with the bytes).
//
// A share fits while the bytes held and it together stay within the capacity; one larger
// than the capacity fits only when nothing at all is held, so it passes alone and no
// reader is stuck for ever. Readers that find no room wait in line, first come first
// served: while anyone waits, nobody takes room past them, so a waiting large share is
// never starved by a stream of small ones, and a waiting reader gets room in its turn.
//
// Any thread may take and give back; a Waiter is one reader's place in the line and is used
// by that reader alone, but may be stopped from any thread. A budget must outlive its
// shares and waiters; Process() is never destroyed.
class ReadAheadBudget {
 public:
  // The export's budget: the change-stream packets read ahead on every connection of the
  // process, queued for a change-stream worker, in its hands, or waiting in a file writer's
  // queue, whatever the number of threads and nodes. 64 MiB keeps a whole export near
  // 300 MB even with documents of the largest size (20 MiB: three at once, each with what
  // re-encoding it takes beside it), while the file writer always finds a batch ready: it is
  // the file writer's own queue bound and eight connections' flow-control windows.
  static constexpr std::size_t kProcessCapacity = std::size_t{64} << 20;

  class Share;
  class Waiter;

  explicit ReadAheadBudget(std::size_t capacity) : capacity_(capacity) {}
  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

  // The process's one budget of kProcessCapacity, made on first use.
  static ReadAheadBudget& Process();

  // `n` bytes when they fit now and nobody waits for room; an empty share otherwise.
  Share TryTake(std::size_t n);
  // `n` bytes, waiting in line for them when they do not fit now or others wait before;
  // an empty share once `waiter` is stopped (before or during the wait).
  Share Take(std::size_t n, Waiter& waiter);

  std::size_t Capacity() const { return capacity_; }
  // Bytes held by shares now.
  std::size_t Held() const { return held_.load(); }
  // Readers waiting in line now.
  std::size_t Waiting() const { return waiting_.load(); }

 private:
  // Adds `n` to what is held when it fits.
  bool TryAdd(std::size_t n);
  void Give(std::size_t n);
  // Grants room to the waiters at the head of the line while it fits; with mu_ held.
  void GrantLocked();

  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> waiting_{0};  // changed under mu_, read without it
  std::mutex mu_;
  std::deque<Waiter*> line_;  // guarded by mu_
};

// Share is bytes held of one budget, given back when it is destroyed or Reset. Move-only,
// so whatever path it takes it is given back exactly once. Not thread-safe itself.
class ReadAheadBudget::Share {
 public:
  Share() = default;
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { Reset(); }

  // Whether it holds anything of a budget (a share of zero bytes still names its budget).
  explicit operator bool() const { return budget_ != nullptr; }
  std::size_t Bytes() const { return bytes_; }
  // Makes `other` part of this share, leaving it empty; false (and nothing changed) when
  // the two belong to different budgets.
  bool Absorb(Share& other);
  // Gives the bytes back now.
  void Reset();

 private:
  friend class ReadAheadBudget;
  Share(ReadAheadBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

  ReadAheadBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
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
  std::size_t need_ = 0;
  bool granted_ = false;
  std::condition_variable wake_;
};

}  // namespace backup::utils
