#pragma once

#include <memory>
#include <string>

#include "backup/plan/plan.h"
#include "backup/plan/sink.h"
#include "backup/plan/source.h"
#include "backup/plan/stats.h"
#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/tls_client_config.h"

namespace backup {

// The REST client's TLS settings of a job: nullptr for the system's roots,
// verified.
using RestTlsConfig = std::shared_ptr<const utils::TlsClientConfig>;

// Transferable is one transfer job: a source, a sink and the plan that joins
// them, under a name ("Loading json", "Loading csv", "Exporting json"), and the
// budget that bounds what the job has read and not yet finished with, which the
// parts that pay from it borrow. It owns all of them for the whole run (the budget
// outlives the rest); a tool's command builds it, executes it once on its main
// thread and drops it.
class Transferable {
 public:
  Transferable(std::string name, std::shared_ptr<plan::Source> source,
               std::shared_ptr<plan::Sink> sink, plan::Plan pln,
               std::unique_ptr<utils::ReadAheadBudget> budget = nullptr)
      : budget_(std::move(budget)),
        name_(std::move(name)),
        source_(std::move(source)),
        sink_(std::move(sink)),
        pln_(std::move(pln)) {}

  // Runs the plan to its end; its first error, unchanged.
  utils::Error Execute() { return pln_.ExecutePlan(*source_, *sink_); }
  const std::string& Name() const { return name_; }
  plan::ClusterStats Stats() { return source_->Stats(); }

  plan::Source& source() { return *source_; }
  plan::Sink& sink() { return *sink_; }
  plan::Plan& plan() { return pln_; }

 private:
  // First, so that it goes last: the shares that the others hold go back to it.
  std::unique_ptr<utils::ReadAheadBudget> budget_;
  std::string name_;
  std::shared_ptr<plan::Source> source_;
  std::shared_ptr<plan::Sink> sink_;
  plan::Plan pln_;
};

}  // namespace backup
