#include "nvkitcore/stream_hand_off.h"

namespace nvkitcore {

bool StreamHandOff::Give(std::shared_ptr<MemdQResponse>& packet) {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  if (state == kFull) state = WaitWhile(kFull);
  if (state == kStopped) {
    packet.reset();
    return false;
  }
  packet_ = std::move(packet);
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kFull)) return false;
  state_.notify_one();
  if (WaitWhile(kFull) != kEmpty) return false;
  packet = std::move(packet_);
  return true;
}

std::shared_ptr<MemdQResponse> StreamHandOff::Take(std::shared_ptr<MemdQResponse> spent) {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  if (state == kEmpty) state = WaitWhile(kEmpty);
  if (state == kStopped) return nullptr;
  std::shared_ptr<MemdQResponse> packet = std::move(packet_);
  packet_ = std::move(spent);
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
  // The library's wait looks a few times before it sleeps in the kernel; spinning any
  // longer costs more than it saves once the connections' threads outnumber the
  // processors, as they do with several connections.
  for (;;) {
    const std::uint32_t now = state_.load(std::memory_order_acquire);
    if (now != state) return now;
    state_.wait(state, std::memory_order_acquire);
  }
}

}  // namespace nvkitcore
