#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"

namespace nvkitcore {

// The key hash of vbucket buckets: the upper 16 bits of the key's CRC-32, the same
// value as the tools' partition hash (always below 65536).
std::uint32_t NvCrc(std::string_view key);

// VbucketMap is the partition map of a vbucket bucket, as the configuration sent it. Built
// once before the routing table holding it is published and never changed afterwards,
// so any number of threads may read it at once without a lock.
class VbucketMap {
 public:
  VbucketMap(std::vector<std::vector<int>> entries, int num_replicas);

  const std::vector<std::vector<int>>& entries() const { return entries_; }
  int NumReplicas() const { return num_replicas_; }
  std::size_t NumVbuckets() const { return entries_.size(); }

  // The partition of `key`: its hash modulo the number of partitions (0 for an empty
  // map, which a usable route configuration never has).
  std::uint16_t VbucketByKey(std::string_view key) const;

  // The server number holding copy `replica` (0 = active) of partition `vb`; -1 means
  // no server. A partition or replica the map does not have (a number that came from a
  // peer) is refused with ErrInvalidVBucket / ErrInvalidReplica, never read.
  backup::utils::Error NodeByVbucket(std::uint32_t vb, std::uint32_t replica, int* server) const;

 private:
  std::vector<std::vector<int>> entries_;
  int num_replicas_ = 0;
  // The entries again, each `width_` wide (the longest entry's length) and one after
  // the other, a copy a server lookup reads with one memory access instead of two:
  // every write looks its server up. kPad pads a shorter entry (a value a peer may
  // send too, so the entry itself decides when it is found).
  static constexpr int kPad = std::numeric_limits<int>::min();
  std::size_t width_ = 0;
  std::vector<int> flat_;
};

}  // namespace nvkitcore
