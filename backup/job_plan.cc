/*
 * Builds the pieces every job of the two tools shares: the fixed transfer switches, and a plan
 * that maps one bucket to itself behind a single uncompressed compression filter.
 */
#include "backup/job_plan.h"

#include <map>
#include <memory>

#include "backup/plan/bucket_mapping.h"
#include "backup/plan/compression_filter.h"

namespace backup {

value::BackupConfig ToolSwitches() {
  value::BackupConfig config;
  config.DisableClusterConfig = true;
  config.DisableGSIIndexes = true;
  config.AllowBucketCreation = true;
  return config;
}

utils::Result<plan::Plan> BucketPlan(const value::BackupConfig& config, const std::string& bucket,
                                     const std::string& uuid) {
  auto compression = std::make_shared<plan::CompressionFilter>();
  compression->Name = "compression";
  compression->Policy = plan::kUncompressed;
  // A single entry, so the plan holds exactly one bucket.
  const std::map<std::string, std::string> buckets{{bucket, uuid}};
  return plan::CreatePlan(config, plan::ClonedBucketMapping(buckets), {compression});
}

}  // namespace backup
