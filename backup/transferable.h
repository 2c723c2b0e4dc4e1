#pragma once

#include <memory>
#include <string>

#include "backup/plan/plan.h"
#include "backup/plan/sink.h"
#include "backup/plan/source.h"
#include "backup/plan/stats.h"
#include "backup/utils/error.h"
#include "backup/utils/tls_client_config.h"

namespace backup {

// The REST client's TLS settings of a job: nullptr for the system's roots,
// verified.
using RestTlsConfig = std::shared_ptr<const utils::TlsClientConfig>;

// Transferable is one transfer job: a source, a sink and the plan that joins
// them, under a name ("Loading json", "Loading csv", "Exporting json"). It owns
// all three for the whole run; a tool's command builds it, executes it once on
// its main thread and drops it.
class Transferable {
 public:
  Transferable(std::string name, std::shared_ptr<plan::Source> source,
               std::shared_ptr<plan::Sink> sink, plan::Plan pln)
      : name_(std::move(name)),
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
  std::string name_;
  std::shared_ptr<plan::Source> source_;
  std::shared_ptr<plan::Sink> sink_;
  plan::Plan pln_;
};

}  // namespace backup
