#pragma once

#include <atomic>
#include <cstdint>

namespace backup::utils {

// Sleeping on a 32-bit atomic word and waking its sleepers, straight on the kernel's
// futex. A hand-over that keeps its whole state in one word and marks in it whether a
// side sleeps calls into the kernel only when one does; the standard library's wait and
// notify keep waiter counts of their own, shared by unrelated words, and so call into
// the kernel for wake-ups nobody waits for.

// Sleeps while `word` holds `expected`; returns at once when it does not, when woken, or
// for no reason at all: the caller looks at the word again.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected);
// Wakes up to `count` threads sleeping on `word`.
void FutexWake(std::atomic<uint32_t>& word, int count);

}  // namespace backup::utils
