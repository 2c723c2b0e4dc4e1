#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace backup::plan {

// Progress counters of one bucket, as a source reports them. The field names keep
// the system's spelling.
struct BucketStats {
  uint64_t ItemsReceived = 0;
  uint64_t BytesRecieved = 0;
  uint64_t EstRecieved = 0;
  uint64_t EstTotal = 0;
  bool Complete = false;
};

// Progress counters of a whole transfer; the plan does not read them.
struct ClusterStats {
  std::map<std::string, BucketStats> Buckets;
  bool Complete = false;
};

}  // namespace backup::plan
