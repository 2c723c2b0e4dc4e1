#include "backup/utils/signal.h"

#include "backup/utils/wake_batch.h"

namespace backup::utils {

bool Signal::Close() { return Close(nullptr); }

bool Signal::Close(WakeBatch* batch) {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return false;
  if (sleepers_.load() == 0) return true;
  if (batch != nullptr) {
    batch->Hold(*this);
  } else {
    WakeSleepers();
  }
  return true;
}

void Signal::WakeSleepers() const {
  // A sleeper holds the lock until it sleeps, so the wake-up cannot slip in between its
  // look at closed_ and its sleep.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Signal::Reopen() { closed_.store(false); }

bool Signal::IsClosed() const { return closed_.load(); }

template <class SleepFn>
bool Signal::Sleep(SleepFn wait) const {
  std::unique_lock lock(mu_);
  sleepers_.fetch_add(1);
  const bool fired = wait(lock);
  sleepers_.fetch_sub(1);
  return fired;
}

void Signal::Wait() const {
  if (closed_.load()) return;
  Sleep([&](std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return closed_.load(); });
    return true;
  });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (closed_.load()) return true;
  return Sleep([&](std::unique_lock<std::mutex>& lock) {
    return cv_.wait_until(lock, deadline, [&] { return closed_.load(); });
  });
}

bool Signal::WaitUnless(const std::function<bool()>& give_up) const {
  return Sleep([&](std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return closed_.load() || give_up(); });
    return closed_.load();
  });
}

void Signal::Notify() const {
  // Taking the lock orders this wake-up after a waiter's last look at its condition.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace backup::utils
