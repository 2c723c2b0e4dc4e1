#include "backup/jsondata/value_queue.h"

#include <algorithm>

#include "backup/utils/byte_budget.h"

namespace backup::jsondata {

void ValueQueue::Batch::Clear() {
  items.clear();
  shares.clear();
}

ValueQueue::ValueQueue(size_t capacity, size_t capacity_bytes, size_t batch,
                       std::shared_ptr<const utils::ReadAheadBudget> read_ahead)
    : capacity_(std::max<size_t>(capacity, 1)),
      capacity_bytes_(capacity_bytes),
      batch_(std::clamp<size_t>(batch, 1, capacity_)),
      read_ahead_(std::move(read_ahead)) {}

bool ValueQueue::Fits(size_t size) const {
  if (items_.size() >= capacity_) return false;
  return utils::ByteBudget::Admits(bytes_ + held_bytes_, size, capacity_bytes_);
}

bool ValueQueue::ReadersWait() const {
  return read_ahead_ != nullptr && read_ahead_->Waiting() > 0;
}

void ValueQueue::Keep(utils::ReadAheadBudget::Share share,
                      std::vector<utils::ReadAheadBudget::Share>& shares) {
  if (!share) return;
  // One share per budget: a transfer has one, so this is one share in all.
  for (utils::ReadAheadBudget::Share& kept : shares) {
    if (kept.Absorb(share)) return;
  }
  shares.push_back(std::move(share));
}

void ValueQueue::Push(std::string value, utils::ReadAheadBudget::Share share) {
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
  const size_t size = value.size();
  bytes_ += size;
  if (size >= kOwnShareFrom) {
    items_.push_back(Item{std::move(value), std::move(share)});
  } else {
    items_.push_back(Item{std::move(value), {}});
    Keep(std::move(share), shares_);
  }
  if (consumer_waiting_ && (items_.size() >= batch_ || room_wanted_)) {
    consumer_waiting_ = false;
    not_empty_.notify_one();
  }
}

ValueQueue::Taken ValueQueue::PopAll(std::chrono::milliseconds timeout, Batch* out) {
  out->Clear();
  std::unique_lock lock(mu_);
  // Producers that wait beside an empty queue wait for Done, which this consumer has called.
  auto ready = [&] {
    return items_.size() >= batch_ || woken_ ||
           (!items_.empty() && (producers_waiting_ > 0 || room_wanted_));
  };
  if (!ready()) {
    // A reader may have come to wait since values were last taken.
    room_wanted_ = room_wanted_ || ReadersWait();
    if (!ready()) {
      consumer_waiting_ = true;
      not_empty_.wait_for(lock, timeout, ready);
      consumer_waiting_ = false;
    }
  }
  if (items_.empty()) {
    if (sealed_) return Taken::kSealed;
    return woken_ ? Taken::kFinished : Taken::kNone;
  }
  out->items.swap(items_);
  out->shares.swap(shares_);
  held_bytes_ += bytes_;
  bytes_ = 0;
  // Room stays wanted while a reader waits in the line, or one has just said it is about to.
  room_wanted_ = room_asked_ || ReadersWait();
  room_asked_ = false;
  // Room for more values; the bytes come back at Done.
  if (producers_waiting_ > 0) not_full_.notify_all();
  return Taken::kValues;
}

void ValueQueue::Done() {
  std::lock_guard lock(mu_);
  held_bytes_ = 0;
  if (producers_waiting_ > 0) not_full_.notify_all();
}

void ValueQueue::RoomWanted() {
  std::lock_guard lock(mu_);
  room_wanted_ = true;
  room_asked_ = true;
  if (consumer_waiting_ && !items_.empty()) {
    consumer_waiting_ = false;
    not_empty_.notify_one();
  }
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
