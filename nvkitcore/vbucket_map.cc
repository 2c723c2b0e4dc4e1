#include "nvkitcore/vbucket_map.h"

#include "backup/utils/vbucket.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {

std::uint32_t NvCrc(std::string_view key) { return backup::utils::KeyCrc32(key) >> 16; }

std::uint16_t VbucketMap::VbucketByKey(std::string_view key) const {
  if (entries_.empty()) return 0;
  return static_cast<std::uint16_t>(NvCrc(key) % static_cast<std::uint32_t>(entries_.size()));
}

backup::utils::Error VbucketMap::NodeByVbucket(std::uint32_t vb, std::uint32_t replica,
                                               int* server) const {
  *server = -1;
  if (vb >= entries_.size()) return ErrInvalidVBucket();
  const std::vector<int>& entry = entries_[vb];
  if (replica >= entry.size()) return ErrInvalidReplica();
  *server = entry[replica];
  return backup::utils::Error();
}

}  // namespace nvkitcore
