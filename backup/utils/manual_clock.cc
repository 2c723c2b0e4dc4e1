#include "backup/utils/manual_clock.h"

namespace backup::utils {

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

Clock::TimePoint ManualClock::Now() const { return TimePoint(TimePoint::duration(now_.load())); }

bool ManualClock::WaitUntil(const Signal& signal, TimePoint deadline) const {
  std::multimap<TimePoint, const Signal*>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = waiters_.emplace(deadline, &signal);
  }
  waiters_changed_.notify_all();
  // The time is read without this clock's lock: Advance holds that lock while it wakes
  // the signal, and the signal's lock is held while the time is read.
  const bool fired = signal.WaitUnless([&] { return Now() >= deadline; });
  {
    std::lock_guard lock(mu_);
    waiters_.erase(entry);
  }
  waiters_changed_.notify_all();
  return fired;
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(by).count());
  std::lock_guard lock(mu_);
  for (const auto& [deadline, signal] : waiters_) signal->Notify();
}

bool ManualClock::AwaitWaiter(TimePoint deadline, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, bound, [&] { return waiters_.count(deadline) > 0; });
}

std::vector<Clock::TimePoint> ManualClock::Deadlines() const {
  std::lock_guard lock(mu_);
  std::vector<TimePoint> out;
  for (const auto& entry : waiters_) out.push_back(entry.first);
  return out;
}

}  // namespace backup::utils
