#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "backup/utils/clock.h"

namespace backup::utils {

// ManualClock stands still until a test moves it with Advance. A wait on it ends when its
// signal fires or when Advance carries the time to its deadline, never because the machine
// was slow. A test can also see who waits for which deadline (AwaitWaiter), so that it
// moves the time only once the component under test has reached its wait. Starts at the
// steady clock's present. Any thread may call any method.
class ManualClock final : public Clock {
 public:
  ManualClock();

  TimePoint Now() const override;
  bool WaitUntil(const Signal& signal, TimePoint deadline) const override;

  // Moves the time forward and wakes every wait whose deadline it reaches.
  void Advance(std::chrono::nanoseconds by);

  // Blocks until some thread waits on this clock for exactly `deadline`; false when that
  // did not happen within `bound` of real time (a bound no loaded machine comes near).
  bool AwaitWaiter(TimePoint deadline,
                   std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;
  // The deadlines being waited for now, earliest first.
  std::vector<TimePoint> Deadlines() const;

 private:
  std::atomic<TimePoint::rep> now_;
  mutable std::mutex mu_;  // guards waiters_; taken before any waiter's signal lock
  mutable std::condition_variable waiters_changed_;
  mutable std::multimap<TimePoint, const Signal*> waiters_;
};

}  // namespace backup::utils
