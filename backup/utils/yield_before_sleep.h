#pragma once

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace backup::utils {

// How a thread about to sleep on a hand-over waits first: a few looks with a pause
// between them (the other side runs on another processor and is about to move), then a
// few yields (it shares this processor: let it run). Either costs less than a sleep and
// the wake-up it takes, while more of them take the processor from the very thread
// being waited for once the threads outnumber the processors.
struct BeforeSleep {
  int spins;
  int yields;
};

// Hand-overs under a lock (a pipeline's queue, a write's future): the threads that fill
// them often share the waiting thread's processor, and a couple of yields let them run.
inline constexpr BeforeSleep kLockedHandOff{0, 2};
// A connection's change-stream packets, handed over one at a time between its reader
// and its worker: measured on exports with four connections (eight such threads on
// three processors), shorter spins or fewer yields put more sides to sleep, and longer
// spins slowed the export down.
inline constexpr BeforeSleep kPacketHandOff{64, 4};

// Spins, then yields, as `how` says, no more once `ready` answers true; true when it did.
// `ready` must be safe to call without the hand-over's lock.
template <class Ready>
bool YieldBeforeSleep(Ready ready, BeforeSleep how = kLockedHandOff) {
  for (int i = 0; i < how.spins; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  for (int i = 0; i < how.yields; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace backup::utils
