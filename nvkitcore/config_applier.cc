/*
 * Runs submitted configurations one at a time on a single worker thread, in the order handed in;
 * Submit, WaitIdle, Close and the loop share the queue, the state and the applying flag under one
 * mutex, with one condition variable woken on every change.
 */
#include "nvkitcore/config_applier.h"

namespace nvkitcore {

ConfigApplier::ConfigApplier(Apply apply)
    : apply_(std::move(apply)), thread_("config applier", [this] { Run(); }) {}

ConfigApplier::~ConfigApplier() { Close(); }

void ConfigApplier::Submit(std::optional<CfgBucket> config) {
  {
    std::lock_guard lock(mu_);
    // After Close a submission is dropped silently, so WaitIdle does not wait for it.
    if (state_ == State::kClosed) return;
    queue_.push_back(std::move(config));
  }
  changed_.notify_all();
}

void ConfigApplier::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !applying_ && queue_.empty(); });
}

void ConfigApplier::Close() {
  {
    std::lock_guard lock(mu_);
    state_ = State::kClosed;
    queue_.clear();
  }
  changed_.notify_all();
  thread_.Join();  // does nothing on the applier's own thread
}

void ConfigApplier::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return state_ == State::kClosed || !queue_.empty(); });
    if (state_ == State::kClosed) return;
    std::optional<CfgBucket> config = std::move(queue_.front());
    queue_.pop_front();
    applying_ = true;
    // The lock is released while installing, so Submit, WaitIdle and Close from other threads, and
    // Apply calling Close itself, do not block on mu_.
    lock.unlock();
    apply_(config);
    lock.lock();
    applying_ = false;
    changed_.notify_all();
  }
}

}  // namespace nvkitcore
