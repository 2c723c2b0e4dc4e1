#pragma once

#include <functional>
#include <string>

#include "backup/utils/result.h"
#include "nvflag/cli.h"

namespace nvimport {

// Builds a tool's command tree for the help-page directory `man_path`.
using CliBuilder = std::function<backup::utils::Result<nvflag::CLI>(const std::string& man_path)>;

// The start-up both tools share, on the main thread: large allocations given back to
// the system when freed (see ReturnLargeAllocationsWhenFreed), a CPU profile into the
// file NV_RUNTIME_PPROF names (a file that cannot be created: its error and
// status 1; written once the run has compared it with its files, or, when
// nothing runs, once the command has returned), the help-page directory of `install_type` (not
// found: its error and status 0), then the command tree from `build_cli` parses the arguments and
// runs the chosen command. Returns the exit status: `*status` as the run operation left it, 0 after
// usage, help, the version or a command-line error.
int ToolMain(int argc, char** argv, const char* install_type, const CliBuilder& build_cli,
             const int* status);

}  // namespace nvimport
