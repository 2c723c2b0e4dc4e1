#pragma once

#include <chrono>
#include <memory>

#include "backup/utils/signal.h"

namespace backup::utils {

// Clock is where a component reads the time and waits for a deadline. Components that
// wait for time (pacing, polling periods, request deadlines, report rhythms) take one, so
// that a test can drive them with a ManualClock and get the same verdict on any machine.
// Any thread may call any method.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits until `signal` fires (true) or this clock reaches `deadline` (false).
  virtual bool WaitUntil(const Signal& signal, TimePoint deadline) const = 0;

  // The steady clock; what every component uses unless it is given another.
  static const std::shared_ptr<Clock>& Real();
};

}  // namespace backup::utils
