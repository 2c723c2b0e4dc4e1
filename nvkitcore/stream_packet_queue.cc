/*
 * Implements the byte-bounded queue: a mutex guards the item and spare vectors, and each side
 * sleeps on its own condition variable, which Push, TakeAll and SetByteBound notify only when that
 * side's sleeping flag is set. Bytes, bound and state are atomics, so a side can spin on them
 * without the lock before locking to sleep. Spent records move from the worker into spares_ in
 * TakeAll, into reader_spares_ in Push, then out through Spare, with a process-wide counter
 * capping them.
 */
#include "nvkitcore/stream_packet_queue.h"

#include <algorithm>

#include "backup/utils/spin_before_sleep.h"

namespace nvkitcore {

namespace {

// Spare records kept by every queue of the process.
std::atomic<std::size_t> spares_in_process{0};

// Counts one more spare when there is room for it.
bool ClaimSpare() {
  // A failed exchange reloads `kept` and rechecks it, so concurrent queues never push the count
  // past kMaxSpares.
  std::size_t kept = spares_in_process.load(std::memory_order_relaxed);
  while (kept < StreamPacketQueue::kMaxSpares) {
    if (spares_in_process.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

StreamPacketQueue::StreamPacketQueue(std::size_t byte_bound) : bound_(byte_bound) {}

StreamPacketQueue::~StreamPacketQueue() {
  // Returns to the process count every spare this queue still holds, in either stash.
  spares_in_process.fetch_sub(spares_.size() + reader_spares_.size(), std::memory_order_relaxed);
}

void StreamPacketQueue::SetByteBound(std::size_t byte_bound) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    bound_.store(byte_bound, std::memory_order_relaxed);
    wake = reader_sleeps_;
    reader_sleeps_ = false;
  }
  if (wake) taken_.notify_one();
}

std::shared_ptr<MemdQResponse> StreamPacketQueue::Spare() {
  if (reader_spares_.empty()) return nullptr;
  std::shared_ptr<MemdQResponse> spare = std::move(reader_spares_.back());
  reader_spares_.pop_back();
  // The record leaves the spare pool, so it no longer counts against kMaxSpares.
  spares_in_process.fetch_sub(1, std::memory_order_relaxed);
  return spare;
}

bool StreamPacketQueue::WaitForRoom() {
  auto room = [&] {
    // A queue that is no longer open counts as having room so that the reader stops waiting; the
    // caller then sees Open() false.
    return bytes_.load(std::memory_order_relaxed) < bound_.load(std::memory_order_relaxed) ||
           !Open();
  };
  // Only the reader adds bytes, so what it reads here is never less than what is queued.
  if (room() || backup::utils::SpinBeforeSleep(room, backup::utils::kPacketHandOff)) {
    return Open();
  }
  std::unique_lock lock(mu_);
  while (!room()) {
    // Set under the lock before waiting, so a TakeAll or SetByteBound that locks afterwards sees
    // it and notifies.
    reader_sleeps_ = true;
    taken_.wait(lock);
  }
  return Open();
}

bool StreamPacketQueue::Push(std::shared_ptr<MemdQResponse> packet, std::size_t bytes) {
  if (!WaitForRoom()) return false;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (!Open()) return false;
    items_.push_back(std::move(packet));
    bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    // The shared stash is taken whole only when the reader's own is empty, so Spare works without
    // the lock.
    if (reader_spares_.empty()) reader_spares_.swap(spares_);
    wake = worker_sleeps_;
    worker_sleeps_ = false;
  }
  if (wake) pushed_.notify_one();
  return true;
}

bool StreamPacketQueue::TakeAll(std::vector<std::shared_ptr<MemdQResponse>>& batch,
                                std::vector<std::shared_ptr<MemdQResponse>>& spent) {
  batch.clear();
  auto ready = [&] { return bytes_.load(std::memory_order_acquire) != 0 || !Open(); };
  backup::utils::SpinBeforeSleep(ready, backup::utils::kPacketHandOff);
  bool wake = false;
  bool ended = false;
  {
    std::unique_lock lock(mu_);
    for (auto& record : spent) {
      // Once the process holds kMaxSpares, the rest stay in `spent` and are freed by the clear
      // below.
      if (!ClaimSpare()) break;
      spares_.push_back(std::move(record));
    }
    while (items_.empty() && Open()) {
      worker_sleeps_ = true;
      pushed_.wait(lock);
    }
    // A finished queue still hands out its items; a stopped one never does, and Stop also cleared
    // items_.
    ended = Stopped() || items_.empty();
    // The batch's storage, now empty, becomes the queue's, so neither side allocates
    // once both vectors have grown to a batch's size.
    if (!ended) {
      batch.swap(items_);
      bytes_.store(0, std::memory_order_relaxed);
      wake = reader_sleeps_;
      reader_sleeps_ = false;
    }
  }
  // Records beyond the spares' room are freed here, outside the lock.
  spent.clear();
  if (wake) taken_.notify_one();
  return !ended;
}

bool StreamPacketQueue::ReaderSleeps() const {
  std::lock_guard lock(mu_);
  return reader_sleeps_;
}

void StreamPacketQueue::Finish() {
  {
    std::lock_guard lock(mu_);
    if (state_.load(std::memory_order_relaxed) != State::kOpen) return;
    state_.store(State::kFinished, std::memory_order_release);
    worker_sleeps_ = false;
    reader_sleeps_ = false;
  }
  pushed_.notify_all();
  taken_.notify_all();
}

void StreamPacketQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    state_.store(State::kStopped, std::memory_order_release);
    items_.clear();
    bytes_.store(0, std::memory_order_relaxed);
    worker_sleeps_ = false;
    reader_sleeps_ = false;
  }
  pushed_.notify_all();
  taken_.notify_all();
}

}  // namespace nvkitcore
