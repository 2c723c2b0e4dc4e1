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
// itself (a few looks, then the kernel) and calls into the kernel to wake the other only
// when that one is asleep.
// One thread gives, one thread takes; Stop may be called from any thread, and the object
// must outlive both.
class StreamHandOff {
 public:
  StreamHandOff() = default;
  StreamHandOff(const StreamHandOff&) = delete;
  StreamHandOff& operator=(const StreamHandOff&) = delete;

  // Hands `packet` over and returns once the worker has taken it: true. False once
  // stopped (the packet is then dropped).
  bool Give(std::shared_ptr<MemdQResponse> packet);
  // Waits for the next packet; null once stopped.
  std::shared_ptr<MemdQResponse> Take();
  // Ends the hand-over for both sides and wakes them; idempotent.
  void Stop();

 private:
  enum State : std::uint32_t { kEmpty, kFull, kStopped };

  // Returns the state once it is no longer `state`.
  std::uint32_t WaitWhile(std::uint32_t state);

  std::atomic<std::uint32_t> state_{kEmpty};
  // Written by the giver while the state is kEmpty, moved out by the taker while kFull.
  std::shared_ptr<MemdQResponse> packet_;
};

}  // namespace nvkitcore
