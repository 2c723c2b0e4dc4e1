/*
 * Moves spent string buffers into a locked pool and hands them out in batches; bytes_ sums the
 * capacity pooled plus what was taken and not yet forgotten, and a Stash forgets each buffer as it
 * lends it or as the stash ends.
 */
#include "backup/utils/spare_strings.h"

namespace backup::utils {

SpareStrings& SpareStrings::Shared() {
  static SpareStrings* shared = new SpareStrings();
  return *shared;
}

bool SpareStrings::KeepLocked(std::string& s) {
  const std::size_t capacity = s.capacity();
  // A skipped buffer still returns true, so GiveBack goes on to the next element; only a full pool
  // stops it.
  if (capacity <= std::string().capacity() || capacity > kMaxCapacity) return true;
  if (bytes_.load() + capacity > kMaxBytes) return false;
  s.clear();
  bytes_.fetch_add(capacity);
  pool_.push_back(std::move(s));
  return true;
}

void SpareStrings::Take(std::vector<std::string>& into, std::size_t n) {
  std::lock_guard lock(mu_);
  for (; n > 0 && !pool_.empty(); --n) {
    into.push_back(std::move(pool_.back()));
    pool_.pop_back();
  }
}

SpareStrings::Stash::~Stash() {
  for (const std::string& buffer : buffers_) pool_.Forget(buffer.capacity());
}

bool SpareStrings::Stash::Lend(std::string& into) {
  if (buffers_.empty()) pool_.Take(buffers_, batch_);
  if (buffers_.empty()) return false;
  // Read before the move, while the buffer still holds its capacity.
  pool_.Forget(buffers_.back().capacity());
  into = std::move(buffers_.back());
  buffers_.pop_back();
  return true;
}

}  // namespace backup::utils
