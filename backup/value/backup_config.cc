#include "backup/value/backup_config.h"

#include <algorithm>

namespace backup::value {

bool BackupConfig::ShouldTransferBucket(const std::string& name) const {
  if (!IncludeBuckets.empty()) {
    return std::find(IncludeBuckets.begin(), IncludeBuckets.end(), name) != IncludeBuckets.end();
  }
  return std::find(ExcludeBuckets.begin(), ExcludeBuckets.end(), name) == ExcludeBuckets.end();
}

}  // namespace backup::value
