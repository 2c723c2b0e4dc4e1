#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace backup::value {

// One branch of a partition's history: from Seqno on, the partition's UUID is Uuid.
struct FailoverEntry {
  uint64_t seqno = 0;
  uint64_t uuid = 0;
};

// A partition's failover log, newest branch last. Size is kept equal to the number
// of entries by whoever builds the log.
struct FailoverLog {
  std::vector<std::shared_ptr<FailoverEntry>> Log;
  int64_t Size = 0;

  // The partition UUID in force at `seqno`: the uuid of the last entry (counting
  // from position Size-1 down) whose seqno is not above it; 0 when none is.
  uint64_t GetUUID(uint64_t seqno) const;
};

}  // namespace backup::value
