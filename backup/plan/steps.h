#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/plan/data_callbacks.h"
#include "backup/plan/data_filter.h"
#include "backup/plan/sink.h"
#include "backup/plan/source.h"
#include "backup/utils/error.h"

namespace backup::plan {

class Plan;

// One step of a plan. Steps are built by CreatePlan and run only by the plan, on
// the thread that runs it. Finished moves from false to true once the step's work
// (for a group: every child) succeeded; a finished step does nothing when run again.
class PlanNode {
 public:
  explicit PlanNode(std::string op) : Operator(std::move(op)) {}
  virtual ~PlanNode() = default;
  PlanNode(const PlanNode&) = delete;
  PlanNode& operator=(const PlanNode&) = delete;

  bool Complete() const { return Finished; }
  virtual utils::Error Execute(Source& source, Sink& sink, Plan& plan) = 0;

  const std::string Operator;
  bool Finished = false;
};

// "serial": children run in list order; the first error stops the group.
class SerialStep final : public PlanNode {
 public:
  SerialStep() : PlanNode("serial") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::vector<std::unique_ptr<PlanNode>> Serializable;
};

// "parallel": marks children whose order does not matter; they still run one
// after another on the plan's thread, exactly like "serial".
class ParallelStep final : public PlanNode {
 public:
  ParallelStep() : PlanNode("parallel") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::vector<std::unique_ptr<PlanNode>> Parallelize;
};

// The four texts of a bucket mapping, carried by the per-bucket steps.
class BucketStep : public PlanNode {
 public:
  using PlanNode::PlanNode;
  std::string SrcBucket;
  std::string SnkBucket;
  std::string SrcUUID;
  std::string SnkUUID;
};

class ClusterConfigStep final : public PlanNode {
 public:
  ClusterConfigStep() : PlanNode("cluster_config") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
};

class RestrictionsStep final : public BucketStep {
 public:
  RestrictionsStep() : BucketStep("restrictions") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::string Uuid;  // left empty
};

class BucketConfigStep final : public BucketStep {
 public:
  BucketConfigStep() : BucketStep("bucket_config") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  bool AllowCreate = false;
};

class ViewsStep final : public BucketStep {
 public:
  ViewsStep() : BucketStep("views") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
};

class GSIStep final : public BucketStep {
 public:
  GSIStep() : BucketStep("gsi") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
};

class QueryStep final : public BucketStep {
 public:
  QueryStep() : BucketStep("query") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
};

class FullTextStep final : public BucketStep {
 public:
  FullTextStep() : BucketStep("full_text") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
};

// "range": asks the source for the latest positions and gives them to the sink,
// both with the mapping's source pair.
class DataRangeStep final : public PlanNode {
 public:
  DataRangeStep() : PlanNode("range") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::string Bucket;
  std::string Uuid;
};

// "data": chains Filters in front of the sink's callbacks and lets the source
// stream into the chain. The filter objects are shared by the data steps of all
// buckets of a plan.
class DataStep final : public BucketStep {
 public:
  DataStep() : BucketStep("data") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::vector<std::shared_ptr<DataFilter>> Filters;
};

class ClusterCompleteStep final : public PlanNode {
 public:
  ClusterCompleteStep() : PlanNode("cluster_complete") {}
  utils::Error Execute(Source& source, Sink& sink, Plan& plan) override;
  std::string Bucket;  // left empty
  std::string Uuid;    // left empty
};

}  // namespace backup::plan
