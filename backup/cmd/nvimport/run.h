#pragma once

#include "backup/cmd/nvimport/context.h"

namespace nvimport {

// The run operations of the sub-commands, called by the flag library once the
// command's flags were parsed without error, on the main thread. Each sets up
// logging and TLS, builds the import job and runs it, printing its result line.
// A failed run may end the process itself (status 1); otherwise the returned
// value is the process's exit status.
int RunCsv(const CsvContext& ctx);
int RunJson(const JsonContext& ctx);

}  // namespace nvimport
