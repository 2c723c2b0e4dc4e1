#include "backup/utils/timer_service.h"

#include <atomic>

namespace backup::utils {

struct Timer::State {
  // 0 pending, 1 fired (running or done), 2 cancelled.
  std::atomic<int> phase{0};
  std::function<void()> callback;
  TimerService::Clock::time_point when;
  std::weak_ptr<void> service_alive;
  TimerService* service = nullptr;
};

bool Timer::Cancel() {
  if (!state_) return false;
  int expected = 0;
  if (!state_->phase.compare_exchange_strong(expected, 2)) return false;
  // Dropping the queued entry early frees the callback's captures now rather
  // than at its deadline; the phase flag alone already guarantees it never runs.
  if (state_->service && !state_->service_alive.expired()) state_->service->Cancel(state_);
  return true;
}

TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [when, state] : pending_) {
      int expected = 0;
      state->phase.compare_exchange_strong(expected, 2);
      state->service = nullptr;
    }
    pending_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Default() {
  static TimerService* service = new TimerService();  // never destroyed: timers may fire at exit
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
  state->service = this;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      state->phase = 2;
      return Timer(state);
    }
    pending_.emplace(when, state);
  }
  cv_.notify_all();
  return Timer(state);
}

bool TimerService::Cancel(const std::shared_ptr<Timer::State>& state) {
  std::lock_guard lock(mu_);
  auto range = pending_.equal_range(state->when);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == state) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void TimerService::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    if (first->first > Clock::now()) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    auto state = first->second;
    pending_.erase(first);
    int expected = 0;
    if (!state->phase.compare_exchange_strong(expected, 1)) continue;
    auto callback = std::move(state->callback);
    lock.unlock();
    callback();
    callback = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace backup::utils
