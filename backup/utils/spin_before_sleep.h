#pragma once

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace backup::utils {

// How a thread about to sleep on a hand-over waits first: a bounded number of looks with a
// pause between them, for when the other side runs on another processor and is about to
// move; then the caller sleeps in the kernel until it is woken. Never a yield: on a host
// whose processors are busy with other work a yield hands the processor to that work for
// a whole scheduler slice (milliseconds), once per hand-over, while a sleeper is woken as
// soon as the other side moves. A spin costs at most its own few microseconds.
//
// The number of looks each kind of hand-over takes, in one place.
struct SpinBeforeSleepPolicy {
  int spins;
};
// Hand-overs under a lock (a pipeline's request queue, a write's future).
inline constexpr SpinBeforeSleepPolicy kLockedHandOff{64};
// A connection's change-stream packets, from its reader to its worker.
inline constexpr SpinBeforeSleepPolicy kPacketHandOff{64};

// Looks at `ready` up to `how.spins` times with a pause between the looks; true as soon
// as it answers true. `ready` must be safe to call without the hand-over's lock.
template <class Ready>
bool SpinBeforeSleep(Ready ready, SpinBeforeSleepPolicy how) {
  for (int i = 0; i < how.spins; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  return ready();
}

// Takes a hand-over's lock: up to `how.spins` tries with a pause between them, then it
// blocks. Those locks are held for a few dozen instructions by threads that outnumber the
// processors; blocking at once would put the thread to sleep in the kernel, and make the
// holder call into the kernel to wake it, for a lock that is free a moment later.
inline std::unique_lock<std::mutex> LockBeforeSleep(std::mutex& mu, SpinBeforeSleepPolicy how) {
  if (!SpinBeforeSleep([&] { return mu.try_lock(); }, how)) mu.lock();
  return std::unique_lock<std::mutex>(mu, std::adopt_lock);
}

}  // namespace backup::utils
