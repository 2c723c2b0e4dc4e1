#include "backup/jsondata/value_queue.h"

#include <algorithm>

namespace backup::jsondata {

ValueQueue::ValueQueue(size_t capacity, size_t batch)
    : capacity_(std::max<size_t>(capacity, 1)), batch_(std::clamp<size_t>(batch, 1, capacity_)) {}

void ValueQueue::Push(std::string value) {
  std::unique_lock lock(mu_);
  if (items_.size() >= capacity_ || sealed_) {
    ++producers_waiting_;
    not_full_.wait(lock, [&] { return items_.size() < capacity_ && !sealed_; });
    --producers_waiting_;
  }
  items_.push_back(std::move(value));
  if (consumer_waiting_ && items_.size() >= batch_) {
    consumer_waiting_ = false;
    not_empty_.notify_one();
  }
}

bool ValueQueue::PopAll(std::chrono::milliseconds timeout, std::deque<std::string>* out) {
  out->clear();
  std::unique_lock lock(mu_);
  if (items_.size() < batch_ && !woken_) {
    consumer_waiting_ = true;
    not_empty_.wait_for(lock, timeout, [&] { return items_.size() >= batch_ || woken_; });
    consumer_waiting_ = false;
  }
  if (items_.empty()) return false;
  out->swap(items_);
  if (producers_waiting_ > 0) not_full_.notify_all();
  return true;
}

void ValueQueue::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  not_empty_.notify_one();
}

void ValueQueue::Seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
  woken_ = true;
  not_empty_.notify_one();
}

bool ValueQueue::sealed() {
  std::lock_guard lock(mu_);
  return sealed_;
}

}  // namespace backup::jsondata
