#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "backup/utils/clock.h"
#include "backup/utils/timer_service.h"

namespace nvkitcore {

// LivenessWatch tells when a connection's server has gone silent. The connection's reader
// marks every packet it reads (Beat); once twice the watch's period has passed without
// one, the watch ends and calls `on_silent` once, with the time that passed since the last
// packet (or since the watch began, when none came). A server that sends something every
// period (a change-stream no-op at least) never trips it.
//
// The check is not a fixed rhythm: it is set for the moment the silence would reach twice
// the period and, when a packet came meanwhile, set again from that packet, so a silent
// connection is found out as soon as the timer fires, not up to a period later.
//
// The reader may stop reading by its own choice (it waits for room to hold the next
// packet, see ReadAheadBudget): the server's packets then wait unread, and that is not the
// server's silence. Between Pause and Resume no silence counts; Resume counts as a packet.
//
// Times come from `clock`; the checks run on `timers` (none: only when Check is called,
// for a test that drives the clock by hand). Always owned by shared_ptr: a pending check
// holds the watch only weakly. Beat from the reader; any method from any thread; on_silent
// runs on the thread of the check that found the silence, without the watch's lock.
class LivenessWatch : public std::enable_shared_from_this<LivenessWatch> {
 public:
  using OnSilent = std::function<void(std::chrono::nanoseconds quiet_for)>;

  static std::shared_ptr<LivenessWatch> New(
      std::shared_ptr<backup::utils::Clock> clock, OnSilent on_silent,
      backup::utils::TimerService* timers = &backup::utils::TimerService::Default());

  // A packet arrived.
  void Beat() {
    last_beat_.store(clock_->Now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The reader stops reading until Resume: the watch never trips meanwhile.
  void Pause() { paused_.store(true); }
  // The reader reads again: the silence counts from now.
  void Resume() {
    Beat();
    paused_.store(false);
  }
  // Starts watching, from now, for silences of twice `period`; zero or less stops.
  void Watch(std::chrono::nanoseconds period);
  // Stops watching; on_silent will not be called.
  void Stop();
  // Looks now: true when it found the silence (on_silent has run and the watch has ended);
  // otherwise the next check is set.
  bool Check();
  // When the next check is due; the clock's epoch when the watch is not watching.
  backup::utils::Clock::TimePoint NextCheck() const;

 private:
  enum class State { kOff, kWatching, kTripped };

  LivenessWatch(std::shared_ptr<backup::utils::Clock> clock, OnSilent on_silent,
                backup::utils::TimerService* timers);
  void ScheduleLocked(backup::utils::Clock::TimePoint at, backup::utils::Clock::TimePoint now);

  const std::shared_ptr<backup::utils::Clock> clock_;
  const OnSilent on_silent_;
  backup::utils::TimerService* const timers_;
  std::atomic<backup::utils::Clock::TimePoint::rep> last_beat_{0};
  std::atomic<bool> paused_{false};

  mutable std::mutex mu_;  // guards everything below
  State state_ = State::kOff;
  std::chrono::nanoseconds period_{0};
  backup::utils::Clock::TimePoint started_;
  backup::utils::Clock::TimePoint next_check_;
  backup::utils::Timer timer_;
};

}  // namespace nvkitcore
