#include "backup/value/failover_log.h"

#include <algorithm>

namespace backup::value {

uint64_t FailoverLog::GetUUID(uint64_t seqno) const {
  // Size comes from whoever built the log; never read past the entries it holds.
  int64_t last = std::min<int64_t>(Size, static_cast<int64_t>(Log.size())) - 1;
  for (int64_t i = last; i >= 0; --i) {
    const auto& entry = Log[static_cast<size_t>(i)];
    if (entry && entry->seqno <= seqno) return entry->uuid;
  }
  return 0;
}

}  // namespace backup::value
