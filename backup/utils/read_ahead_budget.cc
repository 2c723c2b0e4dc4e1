#include "backup/utils/read_ahead_budget.h"

#include <algorithm>

#include "backup/utils/byte_budget.h"

namespace backup::utils {

ReadAheadBudget& ReadAheadBudget::Process() {
  // Never destroyed: readers and writers still ending at exit may give shares back.
  static ReadAheadBudget* process = new ReadAheadBudget(kProcessCapacity);
  return *process;
}

bool ReadAheadBudget::TryAdd(std::size_t n) {
  std::size_t held = held_.load();
  while (ByteBudget::Admits(held, n, capacity_)) {
    if (held_.compare_exchange_weak(held, held + n)) return true;
  }
  return false;
}

ReadAheadBudget::Share ReadAheadBudget::TryTake(std::size_t n) {
  // Nobody takes room past a reader that waits for it.
  if (waiting_.load() != 0 || !TryAdd(n)) return Share();
  return Share(this, n);
}

ReadAheadBudget::Share ReadAheadBudget::Take(std::size_t n, Waiter& waiter) {
  waiter.at_.store(this);
  if (waiter.stopped_.load()) return Share();
  if (Share share = TryTake(n)) return share;
  std::unique_lock lock(mu_);
  if (waiter.stopped_.load()) return Share();
  waiter.need_ = n;
  waiter.granted_ = false;
  line_.push_back(&waiter);
  waiting_.fetch_add(1);
  // Room may have come back between the look above and joining the line: a giver that
  // found nobody waiting did not look at the line.
  GrantLocked();
  waiter.wake_.wait(lock, [&] { return waiter.granted_ || waiter.stopped_.load(); });
  if (waiter.granted_) return Share(this, n);
  line_.erase(std::find(line_.begin(), line_.end(), &waiter));
  waiting_.fetch_sub(1);
  // The one behind may fit where this one did not.
  GrantLocked();
  return Share();
}

void ReadAheadBudget::GrantLocked() {
  while (!line_.empty() && TryAdd(line_.front()->need_)) {
    Waiter* next = line_.front();
    line_.pop_front();
    waiting_.fetch_sub(1);
    next->granted_ = true;
    next->wake_.notify_one();
  }
}

void ReadAheadBudget::Give(std::size_t n) {
  held_.fetch_sub(n);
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
    : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

ReadAheadBudget::Share& ReadAheadBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

bool ReadAheadBudget::Share::Absorb(Share& other) {
  if (!other) return true;
  if (budget_ != nullptr && budget_ != other.budget_) return false;
  budget_ = other.budget_;
  bytes_ += other.bytes_;
  other.budget_ = nullptr;
  other.bytes_ = 0;
  return true;
}

void ReadAheadBudget::Share::Reset() {
  if (budget_ == nullptr) return;
  ReadAheadBudget* budget = budget_;
  const std::size_t bytes = bytes_;
  budget_ = nullptr;
  bytes_ = 0;
  if (bytes > 0) budget->Give(bytes);
}

}  // namespace backup::utils
