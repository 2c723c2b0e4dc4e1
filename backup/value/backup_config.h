#pragma once

#include <string>
#include <vector>

namespace backup::value {

// BackupConfig holds the switches of one transfer. A plain record: built once by
// the job constructor, then only read (from any thread).
struct BackupConfig {
  std::vector<std::string> ExcludeBuckets;
  std::vector<std::string> IncludeBuckets;
  std::vector<std::string> ExcludeCollections;
  std::vector<std::string> IncludeCollections;
  std::string FilterKeys;
  std::string FilterValues;
  bool DisableClusterConfig = false;
  bool DisableBucketConfig = false;
  bool DisableViews = false;
  bool DisableGSIIndexes = false;
  bool DisableQueries = false;
  bool DisableFTIndexes = false;
  bool DisableData = false;
  bool AllowBucketCreation = false;

  // With an include list only its names are transferred (the exclude list is then
  // ignored); otherwise every name but the excluded ones. Names compare exactly.
  bool ShouldTransferBucket(const std::string& name) const;
};

}  // namespace backup::value
