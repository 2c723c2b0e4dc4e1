/*
 * Holds a bucket's partition map, one server list per partition, and answers two lookups: the
 * partition of a key, and the server holding one copy of a partition. The constructor also packs
 * the lists into a flat, padded copy, which NodeByVbucket reads.
 */
#include "nvkitcore/vbucket_map.h"

#include <algorithm>

#include "backup/utils/vbucket.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {

// Shifting right by 16 keeps the upper half of the 32-bit CRC, so the result is always below
// 65536.
std::uint32_t NvCrc(std::string_view key) { return backup::utils::KeyCrc32(key) >> 16; }

VbucketMap::VbucketMap(std::vector<std::vector<int>> entries, int num_replicas)
    : entries_(std::move(entries)), num_replicas_(num_replicas) {
  // For example, entries {1,2} and {3} give a width of 2 and a flat copy of {1,2,3,kPad}.
  for (const std::vector<int>& entry : entries_) width_ = std::max(width_, entry.size());
  flat_.assign(entries_.size() * width_, kPad);
  for (std::size_t vb = 0; vb < entries_.size(); ++vb) {
    std::copy(entries_[vb].begin(), entries_[vb].end(), flat_.begin() + vb * width_);
  }
}

std::uint16_t VbucketMap::VbucketByKey(std::string_view key) const {
  // This guard keeps the modulo below from dividing by zero.
  if (entries_.empty()) return 0;
  return static_cast<std::uint16_t>(NvCrc(key) % static_cast<std::uint32_t>(entries_.size()));
}

backup::utils::Error VbucketMap::NodeByVbucket(std::uint32_t vb, std::uint32_t replica,
                                               int* server) const {
  *server = -1;
  if (vb >= entries_.size()) return ErrInvalidVBucket();
  if (replica >= width_) return ErrInvalidReplica();
  const int found = flat_[vb * width_ + replica];
  // A kPad read past the entry's own length is padding and is refused. A kPad that was really in
  // the entry is returned as sent.
  if (found == kPad && replica >= entries_[vb].size()) return ErrInvalidReplica();
  *server = found;
  return backup::utils::Error();
}

}  // namespace nvkitcore
