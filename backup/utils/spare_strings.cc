#include "backup/utils/spare_strings.h"

namespace backup::utils {

SpareStrings& SpareStrings::Shared() {
  static SpareStrings* shared = new SpareStrings();
  return *shared;
}

void SpareStrings::GiveBack(std::deque<std::string>& spent) {
  const std::size_t inline_capacity = std::string().capacity();
  std::lock_guard lock(mu_);
  for (std::string& s : spent) {
    const std::size_t capacity = s.capacity();
    if (capacity <= inline_capacity || capacity > kMaxCapacity) continue;
    if (bytes_ + capacity > kMaxBytes) break;
    s.clear();
    bytes_ += capacity;
    pool_.push_back(std::move(s));
  }
}

void SpareStrings::Take(std::vector<std::string>& into, std::size_t n) {
  std::lock_guard lock(mu_);
  for (; n > 0 && !pool_.empty(); --n) {
    bytes_ -= pool_.back().capacity();
    into.push_back(std::move(pool_.back()));
    pool_.pop_back();
  }
}

}  // namespace backup::utils
