#include "backup/utils/large_spares.h"

#include <algorithm>

namespace backup::utils {

void LargeSpares::Recycle(std::string value, ReadAheadBudget::Share share) {
  const std::size_t capacity = value.capacity();
  if (capacity >= kMinCapacity) {
    std::lock_guard lock(mu_);
    // The share is about to go back: its room is the buffer's to take.
    const std::size_t held = budget_->Held();
    const std::size_t others = held - std::min(held, share.Bytes());
    if (others + kept_bytes_.load() + capacity <= budget_->Capacity()) {
      value.clear();
      kept_bytes_.fetch_add(capacity);
      kept_.push_back(std::move(value));
    }
  }
  // A buffer not kept is freed before its room goes back, so that no reader fills the room
  // while the buffer still holds it.
  std::string().swap(value);
  share.Reset();
}

bool LargeSpares::Lend(std::string& into, std::size_t size) {
  if (kept_bytes_.load() == 0) return false;
  std::string lent;
  {
    std::lock_guard lock(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const std::size_t capacity = it->capacity();
      if (capacity < size || capacity > size + size / 2) continue;
      if (best == kept_.end() || capacity < best->capacity()) best = it;
    }
    if (best == kept_.end()) return false;
    kept_bytes_.fetch_sub(best->capacity());
    lent = std::move(*best);
    kept_.erase(best);
  }
  // What `into` held is freed outside the lock.
  into.swap(lent);
  return true;
}

void LargeSpares::Trim() {
  if (kept_bytes_.load() == 0) return;
  std::vector<std::string> freed;
  {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    while (n < kept_.size() && budget_->Held() + kept_bytes_.load() > budget_->Capacity()) {
      kept_bytes_.fetch_sub(kept_[n].capacity());
      ++n;
    }
    freed.assign(std::make_move_iterator(kept_.begin()),
                 std::make_move_iterator(kept_.begin() + static_cast<std::ptrdiff_t>(n)));
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Unmapped outside the lock.
}

}  // namespace backup::utils
