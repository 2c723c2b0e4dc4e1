#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace backup::norvelle {

// Backoff is a pause that grows with each failure in a row: the first pause, doubled for
// each further failure, never more than the cap. However many failures, the pause only
// ever reaches the cap (it never overflows). A value; any thread.
struct Backoff {
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds cap{0};

  // The pause after `failures` failures in a row, this one included (1 for the first; 0
  // reads as 1). Never negative.
  std::chrono::nanoseconds After(uint64_t failures) const;
};

// RetryPolicy decides whether an operation that failed for a passing reason is tried
// again, and after which pause. It gives up once the operation has been retried
// `max_retries` times, or once `budget` has passed since the operation began; otherwise
// the next try comes after the back-off. The write pool bounds a write by
// time, the change stream a partition by count. A value; any thread.
struct RetryPolicy {
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  Backoff backoff;
  uint64_t max_retries = kUnlimited;
  std::chrono::nanoseconds budget = std::chrono::nanoseconds::max();

  // `retries`: how often the operation was tried again so far; `elapsed`: the time since
  // it began. Whether it is to be given up after this failure.
  bool Exhausted(uint64_t retries, std::chrono::nanoseconds elapsed) const {
    return retries >= max_retries || elapsed >= budget;
  }
  // The pause before trying again after this failure, or none: give up.
  std::optional<std::chrono::nanoseconds> Next(uint64_t retries,
                                               std::chrono::nanoseconds elapsed) const;
};

}  // namespace backup::norvelle
