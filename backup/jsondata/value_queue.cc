#include "backup/jsondata/value_queue.h"

#include <algorithm>

#include "backup/utils/byte_budget.h"
#include "backup/utils/read_ahead_hand_over.h"

namespace backup::jsondata {

ValueQueue::ValueQueue(size_t capacity, size_t capacity_bytes, size_t batch)
    : capacity_(std::max<size_t>(capacity, 1)),
      capacity_bytes_(capacity_bytes),
      batch_(std::clamp<size_t>(batch, 1, capacity_)) {}

bool ValueQueue::Fits(size_t size) const {
  if (items_.size() >= capacity_) return false;
  return utils::ByteBudget::Admits(bytes_ + held_bytes_, size, capacity_bytes_);
}

void ValueQueue::Keep(utils::ReadAheadBudget::Share share,
                      std::vector<utils::ReadAheadBudget::Share>& shares) {
  if (!share) return;
  // One share per budget: the process has one, so this is one share in all.
  for (utils::ReadAheadBudget::Share& kept : shares) {
    if (kept.Absorb(share)) return;
  }
  shares.push_back(std::move(share));
}

void ValueQueue::Push(std::string value) {
  utils::ReadAheadBudget::Share share = utils::ReadAheadHandOver::Take();
  std::unique_lock lock(mu_);
  if (!Fits(value.size()) || sealed_) {
    ++producers_waiting_;
    // The room comes from the consumer, however few values it is waiting for.
    if (consumer_waiting_) {
      consumer_waiting_ = false;
      not_empty_.notify_one();
    }
    not_full_.wait(lock, [&] { return Fits(value.size()) && !sealed_; });
    --producers_waiting_;
  }
  bytes_ += value.size();
  items_.push_back(std::move(value));
  Keep(std::move(share), shares_);
  if (consumer_waiting_ && items_.size() >= batch_) {
    consumer_waiting_ = false;
    not_empty_.notify_one();
  }
}

ValueQueue::Taken ValueQueue::PopAll(std::chrono::milliseconds timeout,
                                     std::deque<std::string>* out) {
  out->clear();
  std::unique_lock lock(mu_);
  // Producers that wait beside an empty queue wait for Done, which this consumer has called.
  auto ready = [&] {
    return items_.size() >= batch_ || woken_ || (producers_waiting_ > 0 && !items_.empty());
  };
  if (!ready()) {
    consumer_waiting_ = true;
    not_empty_.wait_for(lock, timeout, ready);
    consumer_waiting_ = false;
  }
  if (items_.empty()) {
    if (sealed_) return Taken::kSealed;
    return woken_ ? Taken::kFinished : Taken::kNone;
  }
  out->swap(items_);
  held_bytes_ += bytes_;
  bytes_ = 0;
  for (utils::ReadAheadBudget::Share& share : shares_) Keep(std::move(share), held_shares_);
  shares_.clear();
  // Room for more values; the bytes come back at Done.
  if (producers_waiting_ > 0) not_full_.notify_all();
  return Taken::kValues;
}

void ValueQueue::Done() {
  std::vector<utils::ReadAheadBudget::Share> written;
  {
    std::lock_guard lock(mu_);
    held_bytes_ = 0;
    written.swap(held_shares_);
    if (producers_waiting_ > 0) not_full_.notify_all();
  }
  // Given back outside the lock: readers waiting for room are woken from here.
  written.clear();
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

}  // namespace backup::jsondata
