#pragma once

#include <memory>

#include "backup/cmd/nvexport/export_job.h"
#include "backup/plan/source.h"
#include "backup/utils/result.h"

namespace nvexport {

// The source factory of the program: the cluster itself (norvelle::NorvelleSource) over
// the job's REST client, with the change-stream settings of the command line.
backup::utils::Result<std::shared_ptr<backup::plan::Source>> ClusterSource(
    const ClusterSourceSettings& settings);

}  // namespace nvexport
