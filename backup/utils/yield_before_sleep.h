#pragma once

#include <thread>

namespace backup::utils {

// How many times a thread about to sleep on a hand-over first lets others run. The threads
// that fill a hand-over often share the waiting thread's processor: a couple of yields let
// them run at once, which costs less than the sleep and the wake-up it would take, while
// more of them only spin once nobody else is runnable.
inline constexpr int kYieldsBeforeSleep = 2;

// Yields up to kYieldsBeforeSleep times, no more once `ready` answers true; true when it
// did. `ready` must be safe to call without the hand-over's lock.
template <class Ready>
bool YieldBeforeSleep(Ready ready) {
  for (int i = 0; i < kYieldsBeforeSleep; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace backup::utils
