#include "backup/norvelle/retry_policy.h"

#include <algorithm>

namespace backup::norvelle {

std::chrono::nanoseconds Backoff::After(uint64_t failures) const {
  const std::chrono::nanoseconds limit = std::max(cap, std::chrono::nanoseconds(0));
  std::chrono::nanoseconds delay = std::clamp(first, std::chrono::nanoseconds(0), limit);
  // Doubling stops at the cap, so the count of failures can be anything.
  for (uint64_t i = 1; i < failures && delay > std::chrono::nanoseconds(0) && delay < limit; ++i) {
    delay = delay > limit / 2 ? limit : delay * 2;
  }
  return delay;
}

std::optional<std::chrono::nanoseconds> RetryPolicy::Next(uint64_t retries,
                                                          std::chrono::nanoseconds elapsed) const {
  if (Exhausted(retries, elapsed)) return std::nullopt;
  // Not exhausted, so `retries` is below max_retries and one more does not wrap.
  return backoff.After(retries + 1);
}

}  // namespace backup::norvelle
