#include "nvkitcore/stream_hand_off.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nvkitcore {

namespace {

// Looks at the state this many times (a few microseconds) before sleeping: a worker busy
// with a document takes the next packet about that soon, and a side whose peer is not
// running (more threads than processors) gives its processor up quickly.
constexpr int kSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

bool StreamHandOff::Give(std::shared_ptr<MemdQResponse> packet) {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  if (state == kFull) state = WaitWhile(kFull);
  if (state == kStopped) return false;
  packet_ = std::move(packet);
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kFull)) return false;
  state_.notify_one();
  return WaitWhile(kFull) == kEmpty;
}

std::shared_ptr<MemdQResponse> StreamHandOff::Take() {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  if (state == kEmpty) state = WaitWhile(kEmpty);
  if (state == kStopped) return nullptr;
  std::shared_ptr<MemdQResponse> packet = std::move(packet_);
  std::uint32_t expected = kFull;
  if (!state_.compare_exchange_strong(expected, kEmpty)) return nullptr;
  state_.notify_one();
  return packet;
}

void StreamHandOff::Stop() {
  state_.store(kStopped);
  state_.notify_all();
}

std::uint32_t StreamHandOff::WaitWhile(std::uint32_t state) {
  for (int i = 0; i < kSpins; ++i) {
    const std::uint32_t now = state_.load(std::memory_order_acquire);
    if (now != state) return now;
    CpuRelax();
  }
  for (;;) {
    // Sleeps only while the state still is `state`; a change wakes it.
    state_.wait(state, std::memory_order_acquire);
    const std::uint32_t now = state_.load(std::memory_order_acquire);
    if (now != state) return now;
  }
}

}  // namespace nvkitcore
