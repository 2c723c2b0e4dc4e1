#pragma once

#include <memory>
#include <vector>

#include "backup/plan/bucket_mapping.h"
#include "backup/plan/data_callbacks.h"
#include "backup/plan/data_filter.h"
#include "backup/plan/sink.h"
#include "backup/plan/source.h"
#include "backup/plan/steps.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/value/backup_config.h"

namespace backup::plan {

// A transfer's tree of steps. Built once per transfer by the job constructor and
// run on one thread; it never owns or releases the source, the sink or the
// callbacks.
class Plan {
 public:
  // Runs Root against the two, logging the start and the outcome. A failed plan
  // may be run again: finished steps are skipped.
  utils::Error ExecutePlan(Source& source, Sink& sink);

  std::unique_ptr<SerialStep> Root;
};

// Builds the tree for the switches of `config`, the mappings whose source bucket
// `config` transfers, and the data filters (a regular-expression filter from the
// config's key and value expressions goes in front of `filters`). Fails only when
// one of those expressions does not compile.
utils::Result<Plan> CreatePlan(const value::BackupConfig& config,
                               const std::vector<BucketMapping>& buckets,
                               const std::vector<std::shared_ptr<DataFilter>>& filters);

}  // namespace backup::plan
