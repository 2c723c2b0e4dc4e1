#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "backup/value/failover_log.h"

namespace backup::value {

// Where the previous transfer of a partition stopped.
struct LastPosition {
  uint64_t SnapStart = 0;
  uint64_t SnapEnd = 0;
  uint64_t Seqno = 0;
  uint64_t Purge = 0;
  std::shared_ptr<FailoverLog> Log;
};

// Where this transfer of a partition stops.
struct CurrentPosition {
  uint64_t Seqno = 0;
  uint64_t Purge = 0;
  std::shared_ptr<FailoverLog> Log;
};

struct VBDataRange {
  std::shared_ptr<LastPosition> Last;
  std::shared_ptr<CurrentPosition> Cur;
};

// Partition (vbucket) id to its range. In memory only; never written as JSON.
using DataRanges = std::map<uint16_t, std::shared_ptr<VBDataRange>>;

}  // namespace backup::value
