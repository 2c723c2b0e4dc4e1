#pragma once

#include "backup/cmd/nvexport/context.h"
#include "backup/export_job.h"

namespace nvexport {

// The run operation of the json sub-command, called by the flag library once
// its flags were parsed without error, on the main thread. It sets up logging
// and the REST client's TLS settings, builds the export job over the source
// that `make_source` gives (the cluster itself unless a test says otherwise)
// and runs it, printing the result line to standard output. A failed run ends
// the process itself with status 1; otherwise the returned value is the
// process's exit status.
int RunJson(const JsonContext& ctx,
            const backup::SourceFactory& make_source = backup::ClusterSource);

}  // namespace nvexport
