#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "backup/utils/clock.h"

namespace backup::norvelle {

// GiveUpMoment is when a write pool gave up on the cluster: the moment its first write
// ran out of its retry budget. Every worker of the pool shares one, so that a write still
// trying on any of them, however late in the outage it was admitted, gets no budget of
// its own past that moment: one outage, one budget. Set once, by whichever worker gives up
// first; read and set from any thread.
class GiveUpMoment {
 public:
  // Records `at` unless a moment is recorded already.
  void Set(utils::Clock::TimePoint at);
  // The recorded moment, if any.
  std::optional<utils::Clock::TimePoint> Get() const;

 private:
  std::mutex mu_;  // one Set at a time
  std::atomic<bool> set_{false};
  std::atomic<utils::Clock::TimePoint::rep> at_{0};
};

}  // namespace backup::norvelle
