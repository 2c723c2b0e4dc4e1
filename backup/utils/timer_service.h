#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "backup/utils/thread.h"

namespace backup::utils {

class TimerService;

// Timer is the handle of one scheduled callback. Cancel() reports whether it
// took effect: true means the callback will never run; false means it already
// ran, is running, or was cancelled before. Handles may outlive the service.
class Timer {
 public:
  Timer() = default;
  bool Cancel();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class TimerService;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// TimerService runs delayed callbacks on one thread with a deadline heap, so a
// pending retry or watcher never costs a thread. Callbacks must not block: a
// callback that needs to wait schedules another timer or hands the work to its
// owner's thread. The service owns its thread: Close (or destruction) cancels
// what is still pending, lets a running callback finish and joins the thread;
// a timer scheduled after that never fires. Any thread may call Schedule and
// Cancel; Close from any thread but the service's own (a callback).
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service that every module shares. It lives until the
  // process ends; its thread is closed and joined when static objects are
  // destroyed (a normal exit), and scheduling after that does nothing.
  static TimerService& Default();

  Timer Schedule(Clock::duration delay, std::function<void()> callback);
  Timer ScheduleAt(Clock::time_point when, std::function<void()> callback);

  void Close();

 private:
  friend class Timer;
  struct Core;
  static void Run(const std::shared_ptr<Core>& core);

  // Shared with the timer handles, so that a handle can still drop its entry
  // (and the callback's captures) safely while or after the service goes away.
  std::shared_ptr<Core> core_;
  Thread thread_;
};

}  // namespace backup::utils
