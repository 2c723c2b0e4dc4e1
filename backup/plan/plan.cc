/*
 * Builds and runs a transfer plan. CreatePlan turns the config's switches and the bucket mappings
 * into a serial root holding these children in order: an optional ClusterConfigStep, a parallel
 * group of per-bucket RestrictionsSteps, a parallel group of per-bucket serial chains, and a
 * closing ClusterCompleteStep. The data filter chain is assembled once, and every DataStep shares
 * its filter objects. ExecutePlan hands the source, the sink and the plan itself to the root's
 * Execute, and brackets the run with start and outcome log lines.
 */
#include "backup/plan/plan.h"

#include "backup/plan/regex_filter.h"
#include "nvlog/nvlog.h"

namespace backup::plan {

using utils::Error;

Error Plan::ExecutePlan(Source& source, Sink& sink) {
  nvlog::Log("(Plan) Executing transfer plan");
  // The root gets the plan itself along with both ends. On failure the error is logged in the
  // failure line and then returned as is.
  if (Error err = Root->Execute(source, sink, *this)) {
    nvlog::Log("(Plan) Transfer plan failed due to error %s", err.Message());
    return err;
  }
  nvlog::Log("(Plan) Transfer plan finished successfully");
  return Error();
}

namespace {

// Copies a mapping's two bucket names and two UUIDs into a new step of type Step. Every per-bucket
// step is built this way except DataRangeStep.
template <class Step>
std::unique_ptr<Step> ForMapping(const BucketMapping& m) {
  auto step = std::make_unique<Step>();
  step->SrcBucket = m.SrcBucket;
  step->SnkBucket = m.SnkBucket;
  step->SrcUUID = m.SrcUUID;
  step->SnkUUID = m.SnkUUID;
  return step;
}

}  // namespace

utils::Result<Plan> CreatePlan(const value::BackupConfig& config,
                               const std::vector<BucketMapping>& buckets,
                               const std::vector<std::shared_ptr<DataFilter>>& filters) {
  std::vector<std::shared_ptr<DataFilter>> chain;
  // The regex filter is made only when either expression is non-empty. A compile failure ends the
  // build before any step exists, and it is the only error CreatePlan returns.
  if (!config.FilterKeys.empty() || !config.FilterValues.empty()) {
    auto regex = CreateRegexFilter(config.FilterKeys, config.FilterValues);
    if (!regex.ok()) return regex.error();
    chain.push_back(regex.value());
  }
  // Caller filters follow the regex filter in their given order. For example, key expression "^x"
  // with filters {t} gives the chain {regex, t}.
  chain.insert(chain.end(), filters.begin(), filters.end());

  // Mappings rejected by the config's bucket selection are dropped once here, so both parallel
  // groups below list the same buckets in the same order.
  std::vector<const BucketMapping*> taken;
  for (const auto& m : buckets) {
    if (config.ShouldTransferBucket(m.SrcBucket)) taken.push_back(&m);
  }

  Plan plan;
  plan.Root = std::make_unique<SerialStep>();
  auto& root = plan.Root->Serializable;

  // Cluster configuration is the first child, so it runs before any bucket work.
  if (!config.DisableClusterConfig) root.push_back(std::make_unique<ClusterConfigStep>());

  // Restriction checks depend on DisableData alone: with data off, no RestrictionsStep is built.
  if (!config.DisableData) {
    auto group = std::make_unique<ParallelStep>();
    for (const auto* m : taken) group->Parallelize.push_back(ForMapping<RestrictionsStep>(*m));
    root.push_back(std::move(group));
  }

  // The per-bucket group is left out only when all six switches are off. In every other case each
  // taken bucket gets a non-empty serial chain. With no taken buckets, the group is kept but
  // empty.
  if (!(config.DisableBucketConfig && config.DisableViews && config.DisableGSIIndexes &&
        config.DisableQueries && config.DisableFTIndexes && config.DisableData)) {
    auto group = std::make_unique<ParallelStep>();
    for (const auto* m : taken) {
      auto bucket = std::make_unique<SerialStep>();
      auto& steps = bucket->Serializable;
      if (!config.DisableBucketConfig) {
        auto step = ForMapping<BucketConfigStep>(*m);
        step->AllowCreate = config.AllowBucketCreation;
        steps.push_back(std::move(step));
      }
      if (!config.DisableViews) steps.push_back(ForMapping<ViewsStep>(*m));
      if (!config.DisableGSIIndexes) steps.push_back(ForMapping<GSIStep>(*m));
      if (!config.DisableQueries) steps.push_back(ForMapping<QueryStep>(*m));
      if (!config.DisableFTIndexes) steps.push_back(ForMapping<FullTextStep>(*m));
      if (!config.DisableData) {
        // The range step gets only the source bucket and UUID, so the sink's range is read and
        // written under the source pair.
        auto range = std::make_unique<DataRangeStep>();
        range->Bucket = m->SrcBucket;
        range->Uuid = m->SrcUUID;
        steps.push_back(std::move(range));
        auto data = ForMapping<DataStep>(*m);
        // Each DataStep gets its own copy of the vector, but the shared_ptr filter objects are
        // shared across buckets.
        data->Filters = chain;
        steps.push_back(std::move(data));
      }
      group->Parallelize.push_back(std::move(bucket));
    }
    root.push_back(std::move(group));
  }

  // Always last, whatever the switches.
  root.push_back(std::make_unique<ClusterCompleteStep>());
  return plan;
}

}  // namespace backup::plan
