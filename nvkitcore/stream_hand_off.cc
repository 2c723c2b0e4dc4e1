#include "nvkitcore/stream_hand_off.h"

#include <thread>

#include "backup/utils/futex.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nvkitcore {
namespace {

// How a side waits for the other: a short spin (the other side is running on another
// processor and is about to move), then a few yields (it shares this processor: let it
// run), then the kernel. Measured on exports with four connections (eight such threads
// on three processors): shorter spins or fewer yields put more sides to sleep, and a
// sleep with its wake-up costs more than it saves; longer spins take the processor
// from the very thread being waited for.
constexpr int kSpins = 64;
constexpr int kYields = 4;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

bool StreamHandOff::Give(std::shared_ptr<MemdQResponse>& packet) {
  if (WaitWhile(kFull) == kStopped) {
    packet.reset();
    return false;
  }
  packet_ = std::move(packet);
  if (!Move(kEmpty, kFull)) return false;
  if (WaitWhile(kFull) != kEmpty) return false;
  packet = std::move(packet_);
  return true;
}

std::shared_ptr<MemdQResponse> StreamHandOff::Take(std::shared_ptr<MemdQResponse> spent) {
  if (WaitWhile(kEmpty) == kStopped) return nullptr;
  std::shared_ptr<MemdQResponse> packet = std::move(packet_);
  packet_ = std::move(spent);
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
  if (seen & kSleeping) backup::utils::FutexWake(state_, 1);
  return true;
}

std::uint32_t StreamHandOff::WaitWhile(std::uint32_t state) {
  for (int i = 0; i < kSpins + kYields; ++i) {
    const std::uint32_t now = state_.load(std::memory_order_acquire) & ~kSleeping;
    if (now != state) return now;
    if (i < kSpins) {
      Relax();
    } else {
      std::this_thread::yield();
    }
  }
  for (;;) {
    std::uint32_t now = state_.load(std::memory_order_acquire);
    if ((now & ~kSleeping) != state) return now & ~kSleeping;
    // The other side wakes a sleeper only when it finds the mark, so the mark goes in
    // before the sleep; a word changed meanwhile makes the sleep return at once.
    if (!(now & kSleeping) &&
        !state_.compare_exchange_weak(now, now | kSleeping, std::memory_order_acquire)) {
      continue;
    }
    backup::utils::FutexWait(state_, state | kSleeping);
  }
}

}  // namespace nvkitcore
