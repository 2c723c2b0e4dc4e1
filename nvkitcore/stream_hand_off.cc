/*
 * Implements the one-slot hand-over on a single atomic word: kEmpty, kFull or kStopped, plus the
 * kSleeping mark while a waiter is in the kernel. Give fills packet_, moves kEmpty to kFull and
 * waits for kEmpty to collect the spent packet; Take waits for kFull, swaps the slot and moves
 * back.
 */
#include "nvkitcore/stream_hand_off.h"

#include "backup/utils/futex.h"
#include "backup/utils/spin_before_sleep.h"

namespace nvkitcore {

bool StreamHandOff::Give(std::shared_ptr<MemdQResponse>& packet) {
  if (WaitWhile(kFull) == kStopped) {
    packet.reset();
    return false;
  }
  packet_ = std::move(packet);
  if (!Move(kEmpty, kFull)) return false;
  // The taker moved the state back to kEmpty only after swapping, so packet_ now holds the spent
  // packet.
  if (WaitWhile(kFull) != kEmpty) return false;
  packet = std::move(packet_);
  return true;
}

std::shared_ptr<MemdQResponse> StreamHandOff::Take(std::shared_ptr<MemdQResponse> spent) {
  if (WaitWhile(kEmpty) == kStopped) return nullptr;
  std::shared_ptr<MemdQResponse> packet = std::move(packet_);
  packet_ = std::move(spent);
  // Failing here means Stop came between the wait and the move; the taken packet is dropped.
  if (!Move(kFull, kEmpty)) return nullptr;
  return packet;
}

void StreamHandOff::Stop() {
  state_.store(kStopped);
  backup::utils::FutexWake(state_, 2);
}

bool StreamHandOff::Move(std::uint32_t from, std::uint32_t to) {
  std::uint32_t seen = state_.load(std::memory_order_relaxed);
  do {
    if ((seen & ~kSleeping) != from) return false;  // stopped meanwhile
  } while (!state_.compare_exchange_weak(seen, to, std::memory_order_acq_rel));
  // The exchange wrote `to` without the mark, so a mark in the replaced word means the other side
  // sleeps and needs one wake.
  if (seen & kSleeping) backup::utils::FutexWake(state_, 1);
  return true;
}

std::uint32_t StreamHandOff::WaitWhile(std::uint32_t state) {
  std::uint32_t now = state;
  auto moved = [&] {
    now = state_.load(std::memory_order_acquire) & ~kSleeping;
    return now != state;
  };
  if (backup::utils::SpinBeforeSleep(moved, backup::utils::kPacketHandOff)) return now;
  for (;;) {
    std::uint32_t word = state_.load(std::memory_order_acquire);
    if ((word & ~kSleeping) != state) return word & ~kSleeping;
    // The other side wakes a sleeper only when it finds the mark, so the mark goes in
    // before the sleep; a word changed meanwhile makes the sleep return at once.
    if (!(word & kSleeping) &&
        !state_.compare_exchange_weak(word, word | kSleeping, std::memory_order_acquire)) {
      continue;
    }
    backup::utils::FutexWait(state_, state | kSleeping);
  }
}

}  // namespace nvkitcore
