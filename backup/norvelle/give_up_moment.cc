#include "backup/norvelle/give_up_moment.h"

namespace backup::norvelle {

void GiveUpMoment::Set(utils::Clock::TimePoint at) {
  // The first caller wins; the moment is published by the release of `set_`.
  std::lock_guard lock(mu_);
  if (set_.load(std::memory_order_relaxed)) return;
  at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  set_.store(true, std::memory_order_release);
}

std::optional<utils::Clock::TimePoint> GiveUpMoment::Get() const {
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  return utils::Clock::TimePoint(
      utils::Clock::TimePoint::duration(at_.load(std::memory_order_relaxed)));
}

}  // namespace backup::norvelle
