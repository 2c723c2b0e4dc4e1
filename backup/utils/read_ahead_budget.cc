#include "backup/utils/read_ahead_budget.h"

#include <algorithm>

namespace backup::utils {

ReadAheadBudget::ReadAheadBudget(std::size_t bytes, std::size_t items)
    : capacity_bytes_(std::min(bytes, kMaxBytes)), capacity_items_(std::min(items, kMaxItems)) {}

bool ReadAheadBudget::Fits(std::uint64_t held, std::size_t bytes, std::size_t items,
                           Alone alone) const {
  // Each term stays within a word: what is held never exceeds the largest counted share.
  return (held == 0 && alone == Alone::kPasses) ||
         (BytesOf(held) + bytes <= capacity_bytes_ && ItemsOf(held) + items <= capacity_items_);
}

bool ReadAheadBudget::TryAdd(std::size_t bytes, std::size_t items, Alone alone) {
  const std::uint64_t add = Pack(bytes, items);
  std::uint64_t held = held_.load();
  while (Fits(held, bytes, items, alone)) {
    if (held_.compare_exchange_weak(held, held + add)) return true;
  }
  return false;
}

ReadAheadBudget::Share ReadAheadBudget::TryTake(std::size_t bytes, std::size_t items) {
  return TryTake(bytes, items, Alone::kPasses);
}

ReadAheadBudget::Share ReadAheadBudget::TryTakeWithin(std::size_t bytes, std::size_t items) {
  return TryTake(bytes, items, Alone::kRefused);
}

ReadAheadBudget::Share ReadAheadBudget::TryTake(std::size_t bytes, std::size_t items, Alone alone) {
  bytes = std::min(bytes, kMaxBytes);
  items = std::min(items, kMaxItems);
  // Nobody takes room past a reader that waits for it.
  if (waiting_.load() != 0 || !TryAdd(bytes, items, alone)) return Share();
  return Share(this, bytes, items);
}

ReadAheadBudget::Share ReadAheadBudget::Take(std::size_t bytes, Waiter& waiter) {
  return Take(bytes, 0, waiter);
}

ReadAheadBudget::Share ReadAheadBudget::Take(std::size_t bytes, std::size_t items, Waiter& waiter) {
  bytes = std::min(bytes, kMaxBytes);
  items = std::min(items, kMaxItems);
  waiter.at_.store(this);
  if (waiter.stopped_.load()) return Share();
  if (Share share = TryTake(bytes, items)) return share;
  std::unique_lock lock(mu_);
  if (waiter.stopped_.load()) return Share();
  waiter.need_bytes_ = bytes;
  waiter.need_items_ = items;
  waiter.granted_ = false;
  line_.push_back(&waiter);
  waiting_.fetch_add(1);
  // Room may have come back between the look above and joining the line: a giver that
  // found nobody waiting did not look at the line.
  GrantLocked();
  waiter.wake_.wait(lock, [&] { return waiter.granted_ || waiter.stopped_.load(); });
  if (waiter.granted_) return Share(this, bytes, items);
  line_.erase(std::find(line_.begin(), line_.end(), &waiter));
  waiting_.fetch_sub(1);
  // The one behind may fit where this one did not.
  GrantLocked();
  return Share();
}

void ReadAheadBudget::GrantLocked() {
  while (!line_.empty() &&
         TryAdd(line_.front()->need_bytes_, line_.front()->need_items_, Alone::kPasses)) {
    Waiter* next = line_.front();
    line_.pop_front();
    waiting_.fetch_sub(1);
    next->granted_ = true;
    next->wake_.notify_one();
  }
}

void ReadAheadBudget::Give(std::size_t bytes, std::size_t items) {
  held_.fetch_sub(Pack(bytes, items));
  // A waiter joins the line before it looks at what is held, and a giver gives back before
  // it looks at the line: one of the two sees the other.
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mu_);
  GrantLocked();
}

void ReadAheadBudget::Waiter::Stop() {
  stopped_.store(true);
  ReadAheadBudget* budget = at_.load();
  if (budget == nullptr) return;  // it has never waited: its first Take sees the stop
  std::lock_guard lock(budget->mu_);
  wake_.notify_one();
}

ReadAheadBudget::Share::Share(Share&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_), items_(other.items_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
  other.items_ = 0;
}

ReadAheadBudget::Share& ReadAheadBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    items_ = other.items_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
    other.items_ = 0;
  }
  return *this;
}

bool ReadAheadBudget::Share::Absorb(Share& other) {
  if (!other) return true;
  if (budget_ != nullptr && budget_ != other.budget_) return false;
  budget_ = other.budget_;
  bytes_ += other.bytes_;
  items_ += other.items_;
  other.budget_ = nullptr;
  other.bytes_ = 0;
  other.items_ = 0;
  return true;
}

ReadAheadBudget::Share ReadAheadBudget::Share::Split(std::size_t bytes, std::size_t items) {
  if (budget_ == nullptr) return Share();
  bytes = std::min(bytes, bytes_);
  items = std::min(items, items_);
  bytes_ -= bytes;
  items_ -= items;
  return Share(budget_, bytes, items);
}

void ReadAheadBudget::Share::Reset() {
  if (budget_ == nullptr) return;
  ReadAheadBudget* budget = budget_;
  const std::size_t bytes = bytes_;
  const std::size_t items = items_;
  budget_ = nullptr;
  bytes_ = 0;
  items_ = 0;
  if (bytes > 0 || items > 0) budget->Give(bytes, items);
}

}  // namespace backup::utils
