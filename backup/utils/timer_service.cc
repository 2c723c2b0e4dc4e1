#include "backup/utils/timer_service.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace backup::utils {

struct TimerService::Core {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::shared_ptr<Timer::State>> pending;
  bool stopping = false;

  // Drops `state`'s entry, if still queued. Caller holds `mu`.
  void EraseLocked(const std::shared_ptr<Timer::State>& state, Clock::time_point when) {
    auto range = pending.equal_range(when);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == state) {
        pending.erase(it);
        return;
      }
    }
  }
};

struct Timer::State {
  // 0 pending, 1 fired (running or done), 2 cancelled. Whoever moves it off 0 owns the outcome.
  std::atomic<int> phase{0};
  std::function<void()> callback;
  TimerService::Clock::time_point when;
  std::weak_ptr<TimerService::Core> core;
};

bool Timer::Cancel() {
  if (!state_) return false;
  int expected = 0;
  if (!state_->phase.compare_exchange_strong(expected, 2)) return false;
  // The phase alone guarantees the callback never runs; dropping the entry now
  // frees its captures instead of holding them until the deadline.
  if (auto core = state_->core.lock()) {
    std::lock_guard lock(core->mu);
    core->EraseLocked(state_, state_->when);
  }
  return true;
}

TimerService::TimerService()
    : core_(std::make_shared<Core>()), thread_("timers", [core = core_] { Run(core); }) {}

TimerService::~TimerService() { Close(); }

void TimerService::Close() {
  std::multimap<Clock::time_point, std::shared_ptr<Timer::State>> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    for (auto& entry : core_->pending) {
      int expected = 0;
      entry.second->phase.compare_exchange_strong(expected, 2);
    }
    dropped.swap(core_->pending);
  }
  core_->cv.notify_all();
  thread_.Join();
}

TimerService& TimerService::Default() {
  // The service itself is never destroyed, so a late Schedule (from a thread still
  // winding down at exit) finds it closed rather than gone; its thread is joined by the
  // closer's destructor at a normal exit.
  static TimerService* service = new TimerService();
  struct Closer {
    ~Closer() { service->Close(); }
  };
  static Closer closer;
  return *service;
}

Timer TimerService::Schedule(Clock::duration delay, std::function<void()> callback) {
  // Saturate instead of overflowing when the delay is huge.
  auto now = Clock::now();
  auto when = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  return ScheduleAt(when, std::move(callback));
}

Timer TimerService::ScheduleAt(Clock::time_point when, std::function<void()> callback) {
  auto state = std::make_shared<Timer::State>();
  state->callback = std::move(callback);
  state->when = when;
  state->core = core_;
  bool first;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) {
      state->phase = 2;
      return Timer(state);
    }
    auto it = core_->pending.emplace(when, state);
    first = it == core_->pending.begin();
  }
  if (first) core_->cv.notify_all();
  return Timer(state);
}

void TimerService::Run(const std::shared_ptr<Core>& core) {
  std::unique_lock lock(core->mu);
  while (!core->stopping) {
    if (core->pending.empty()) {
      core->cv.wait(lock);
      continue;
    }
    auto first = core->pending.begin();
    Clock::time_point deadline = first->first;  // a copy: the entry may go while we sleep
    if (deadline > Clock::now()) {
      core->cv.wait_until(lock, deadline);
      continue;
    }
    auto state = std::move(first->second);
    core->pending.erase(first);
    int expected = 0;
    if (!state->phase.compare_exchange_strong(expected, 1)) continue;
    auto callback = std::move(state->callback);
    lock.unlock();
    callback();
    callback = nullptr;  // release captures outside the lock
    state.reset();
    lock.lock();
  }
}

}  // namespace backup::utils
