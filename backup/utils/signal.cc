#include "backup/utils/signal.h"

namespace backup::utils {

bool Signal::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

void Signal::Reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_; });
}

bool Signal::WaitUnless(const std::function<bool()>& give_up) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || give_up(); });
  return closed_;
}

void Signal::Notify() const {
  // Taking the lock orders this wake-up after a waiter's last look at its condition.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace backup::utils
