/*
 * Implements the timing behind LivenessWatch. Watch resets the state and sets the first check
 * twice the period after the start. Check measures the silence from the later of the last beat and
 * the start, then either reschedules or trips. ScheduleLocked records the due time and, when there
 * is a TimerService, replaces the pending timer. State, period and timer are guarded by mu_; beats
 * and the pause flag are atomics that Check reads under the lock.
 */
#include "nvkitcore/liveness_watch.h"

#include <algorithm>

namespace nvkitcore {

using TimePoint = backup::utils::Clock::TimePoint;

std::shared_ptr<LivenessWatch> LivenessWatch::New(std::shared_ptr<backup::utils::Clock> clock,
                                                  OnSilent on_silent,
                                                  backup::utils::TimerService* timers) {
  // make_shared cannot reach the private constructor, so the object is built with new here.
  return std::shared_ptr<LivenessWatch>(
      new LivenessWatch(std::move(clock), std::move(on_silent), timers));
}

LivenessWatch::LivenessWatch(std::shared_ptr<backup::utils::Clock> clock, OnSilent on_silent,
                             backup::utils::TimerService* timers)
    : clock_(std::move(clock)), on_silent_(std::move(on_silent)), timers_(timers) {}

void LivenessWatch::Watch(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  // A pending check is cancelled first, so a restarted watch keeps no timer armed for the old
  // period.
  timer_.Cancel();
  timer_ = backup::utils::Timer();
  next_check_ = TimePoint();
  if (period <= std::chrono::nanoseconds(0)) {
    state_ = State::kOff;
    period_ = std::chrono::nanoseconds(0);
    return;
  }
  state_ = State::kWatching;
  period_ = period;
  started_ = clock_->Now();
  ScheduleLocked(started_ + 2 * period_, started_);
}

void LivenessWatch::Stop() { Watch(std::chrono::nanoseconds(0)); }

bool LivenessWatch::Check() {
  std::chrono::nanoseconds quiet_for;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kWatching) return false;
    const TimePoint now = clock_->Now();
    if (paused_.load()) {
      // Nothing is read while the reader waits: look again once a silence could have
      // begun after it.
      ScheduleLocked(now + 2 * period_, now);
      return false;
    }
    const TimePoint last_beat{TimePoint::duration(last_beat_.load(std::memory_order_relaxed))};
    // Taking the later of the two means that a beat from before this Watch, or none at all (stored
    // as the epoch), never shortens the count.
    const TimePoint since = std::max(last_beat, started_);
    quiet_for = now - since;
    if (quiet_for < 2 * period_) {
      // With period 180 s, a beat at 300 s and a check at 360 s, the check finds 60 s of quiet and
      // sets the next check for 660 s.
      ScheduleLocked(since + 2 * period_, now);
      return false;
    }
    // kTripped stops any later check from calling on_silent a second time.
    state_ = State::kTripped;
    next_check_ = TimePoint();
    timer_.Cancel();
    timer_ = backup::utils::Timer();
  }
  // on_silent runs after the lock is released, so it may call back into the watch.
  on_silent_(quiet_for);
  return true;
}

TimePoint LivenessWatch::NextCheck() const {
  std::lock_guard lock(mu_);
  return next_check_;
}

void LivenessWatch::ScheduleLocked(TimePoint at, TimePoint now) {
  next_check_ = at;
  if (timers_ == nullptr) return;
  // Cancelling never waits for a check that runs (this one, on the timer thread), so it
  // may be done under the lock; a check made by hand leaves no second timer behind.
  timer_.Cancel();
  std::weak_ptr<LivenessWatch> weak = weak_from_this();
  timer_ =
      timers_->Schedule(std::chrono::duration_cast<backup::utils::TimerService::Clock::duration>(
                            std::max(at - now, TimePoint::duration(0))),
                        [weak] {
                          // The weak pointer lets a destroyed watch drop its pending check rather
                          // than be kept alive by it.
                          if (auto watch = weak.lock()) watch->Check();
                        });
}

}  // namespace nvkitcore
