#include "nvkitcore/memd_op_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/utils/spin_before_sleep.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;

std::shared_ptr<MemdOpQueue> MemdOpQueue::New() {
  return std::shared_ptr<MemdOpQueue>(new MemdOpQueue());
}

Error MemdOpQueue::Push(const std::shared_ptr<MemdQRequest>& request, int capacity) {
  {
    auto lock = backup::utils::LockBeforeSleep(lock_, backup::utils::kLockedHandOff);
    if (!is_open_) return ErrOpQueueClosed();
    if (capacity > 0 && items_.size() >= static_cast<std::size_t>(capacity)) {
      return ErrOpQueueFull();
    }
    if (!request->queued_with.Claim(*this)) return ErrAlreadyQueued();
    if (request->IsCompleted()) {
      request->queued_with.Release(*this);
      return ErrAlreadyQueued();
    }
    items_.push_back(request);
    count_.store(items_.size(), std::memory_order_relaxed);
    if (wake_at_ == 0 || items_.size() < wake_at_) return {};
    // One wake-up is enough: until the woken waiters have run and set their marks
    // again, later pushes wake nobody.
    wake_at_ = 0;
  }
  signal_.notify_all();
  return {};
}

bool MemdOpQueue::Remove(const std::shared_ptr<MemdQRequest>& request) {
  std::lock_guard lock(lock_);
  if (!request->queued_with.Release(*this)) return false;
  auto it = std::find(items_.begin(), items_.end(), request);
  if (it != items_.end()) items_.erase(it);
  count_.store(items_.size(), std::memory_order_relaxed);
  return true;
}

void MemdOpQueue::Close() {
  {
    std::lock_guard lock(lock_);
    is_open_ = false;
  }
  signal_.notify_all();
}

bool MemdOpQueue::IsOpen() const {
  std::lock_guard lock(lock_);
  return is_open_;
}

std::size_t MemdOpQueue::Size() const {
  std::lock_guard lock(lock_);
  return items_.size();
}

void MemdOpQueue::Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback) {
  std::lock_guard lock(lock_);
  if (is_open_) {
    LogErrorf("Attempted to Drain open memdOpQueue, ignoring");
    return;
  }
  for (const auto& request : items_) {
    request->queued_with.Release(*this);
    callback(request);
  }
}

std::shared_ptr<MemdOpConsumer> MemdOpQueue::Consumer() {
  return std::make_shared<MemdOpConsumer>(shared_from_this());
}

std::string MemdOpQueue::DebugString() const {
  std::lock_guard lock(lock_);
  return fmt::format("Num Items: {}\nIs Open: {}", items_.size(), is_open_ ? "true" : "false");
}

std::shared_ptr<MemdQRequest> MemdOpQueue::TakeHeadLocked() {
  std::shared_ptr<MemdQRequest> request = std::move(items_.front());
  items_.pop_front();
  count_.store(items_.size(), std::memory_order_relaxed);
  request->queued_with.Release(*this);
  return request;
}

template <typename Ready>
void MemdOpQueue::WaitLocked(std::unique_lock<std::mutex>& lock, std::size_t want, Ready ready) {
  while (!ready()) {
    ++waiters_;
    wake_at_ = wake_at_ == 0 ? want : std::min(wake_at_, want);
    signal_.wait(lock);
    // Whoever still waits sets its own mark again.
    if (--waiters_ == 0) wake_at_ = 0;
  }
}

template <typename Ready>
bool MemdOpQueue::WaitUntilLocked(std::unique_lock<std::mutex>& lock, std::size_t want,
                                  std::chrono::steady_clock::time_point deadline, Ready ready) {
  while (!ready()) {
    ++waiters_;
    wake_at_ = wake_at_ == 0 ? want : std::min(wake_at_, want);
    signal_.wait_until(lock, deadline);
    if (--waiters_ == 0) wake_at_ = 0;
    // The clock decides, not what the wait said: a wait may end early either way.
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
  return true;
}

std::shared_ptr<MemdQRequest> MemdOpConsumer::Pop() {
  std::unique_lock lock(parent_->lock_);
  parent_->WaitLocked(lock, 1,
                      [&] { return !parent_->is_open_ || is_closed_ || !parent_->items_.empty(); });
  if (!parent_->is_open_ || is_closed_) return nullptr;
  return parent_->TakeHeadLocked();
}

std::vector<std::shared_ptr<MemdQRequest>> MemdOpConsumer::PopBatch(std::size_t max) {
  return GatherBatch(max, 1, std::chrono::nanoseconds(0));
}

std::vector<std::shared_ptr<MemdQRequest>> MemdOpConsumer::GatherBatch(
    std::size_t max, std::size_t gather, std::chrono::nanoseconds linger) {
  std::vector<std::shared_ptr<MemdQRequest>> out;
  max = std::max<std::size_t>(max, 1);
  gather = std::min(std::max<std::size_t>(gather, 1), max);
  const bool lingers = gather > 1 && linger.count() > 0;
  auto& items = parent_->items_;
  auto stopped = [&] { return !parent_->is_open_ || is_closed_; };
  auto lock = backup::utils::LockBeforeSleep(parent_->lock_, backup::utils::kLockedHandOff);
  auto linger_for_gather = [&] {
    parent_->WaitUntilLocked(lock, gather, std::chrono::steady_clock::now() + linger,
                             [&] { return stopped() || items.size() >= gather; });
  };
  while (out.empty()) {
    if (items.empty() && !stopped()) {
      // The callers that fill the queue often push again within microseconds: a few
      // looks at its count, without the lock, before the sleep may spare a sleep and a
      // wake-up.
      lock.unlock();
      backup::utils::SpinBeforeSleep(
          [&] { return parent_->count_.load(std::memory_order_relaxed) != 0; },
          backup::utils::kLockedHandOff);
      lock.lock();
    }
    if (stopped()) return out;
    // A gathering consumer lingers for enough requests to go out together, and only
    // when none came in that while does it wait for one for as long as it takes (and
    // lingers again). A request cancelled meanwhile leaves the queue; when that empties
    // it, the consumer waits again.
    if (lingers && items.size() < gather) {
      linger_for_gather();
      if (stopped()) return out;
    }
    while (items.empty()) {
      parent_->WaitLocked(lock, 1, [&] { return stopped() || !items.empty(); });
      if (stopped()) return out;
      if (lingers && items.size() < gather) {
        linger_for_gather();
        if (stopped()) return out;
      }
    }
    // The requests leave the list under the lock and their hand-over marks after it, so
    // the callers that push wait no longer than it takes to cut the list. A request
    // removed (cancelled) in between is the remover's: its mark no longer names this
    // queue, and it is not sent.
    std::deque<std::shared_ptr<MemdQRequest>> taken;
    const std::size_t n = std::min(max, items.size());
    if (n == items.size()) {
      taken.swap(items);
    } else {
      const auto cut = items.begin() + static_cast<std::ptrdiff_t>(n);
      taken.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(cut));
      items.erase(items.begin(), cut);
    }
    parent_->count_.store(items.size(), std::memory_order_relaxed);
    lock.unlock();
    out.reserve(n);
    for (auto& request : taken) {
      if (request->queued_with.Release(*parent_)) out.push_back(std::move(request));
    }
    if (out.empty()) lock.lock();
  }
  return out;
}

void MemdOpConsumer::Close() {
  {
    std::lock_guard lock(parent_->lock_);
    is_closed_ = true;
  }
  parent_->signal_.notify_all();
}

}  // namespace nvkitcore
