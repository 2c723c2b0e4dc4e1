#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "nvkitcore/memd_request.h"

namespace nvkitcore {

// StreamHandOff passes change-stream packets from a connection's reader thread to its
// change-stream worker one at a time: it holds at most the packet being handed over, so
// the reader never gets further ahead of the worker than that, and packets are taken in
// the order they were given. Every packet crosses it, so a side waits on the state word
// itself (a short spin, then the kernel) and calls into the kernel to wake
// the other only when that one is asleep. The worker may give a spent packet back with its Take;
// the reader finds it when its Give returns and reads the next packet into it, so a packet's record
// and its small buffers are not made anew for each packet. One thread gives, one thread takes; Stop
// may be called from any thread, and the object must outlive both.
class StreamHandOff {
 public:
  StreamHandOff() = default;
  StreamHandOff(const StreamHandOff&) = delete;
  StreamHandOff& operator=(const StreamHandOff&) = delete;

  // Hands `packet` over and returns once the worker has taken it: true, and `packet`
  // then holds the spent packet the worker gave back with that Take (or null). False
  // once stopped (the packet is then dropped and `packet` null).
  bool Give(std::shared_ptr<MemdQResponse>& packet);
  // Waits for the next packet; null once stopped. `spent` (may be null) goes back to the
  // giver of the packet taken; only a packet nothing else holds any more should go back.
  std::shared_ptr<MemdQResponse> Take(std::shared_ptr<MemdQResponse> spent = nullptr);
  // Ends the hand-over for both sides and wakes them; idempotent.
  void Stop();

 private:
  enum State : std::uint32_t { kEmpty, kFull, kStopped };
  // Added to the state while the side waiting for it to change sleeps in the kernel.
  static constexpr std::uint32_t kSleeping = 4;

  // Changes the state from `from` to `to`, waking the other side if it sleeps; false when
  // the state was not `from` (the hand-over was stopped).
  bool Move(std::uint32_t from, std::uint32_t to);
  // Returns the state (without the sleeping mark) once it is no longer `state`.
  std::uint32_t WaitWhile(std::uint32_t state);

  std::atomic<std::uint32_t> state_{kEmpty};
  // Written by the giver while the state is kEmpty, swapped for the spent packet by the
  // taker while kFull, and the spent packet moved out by the giver once kEmpty again.
  std::shared_ptr<MemdQResponse> packet_;
};

}  // namespace nvkitcore
