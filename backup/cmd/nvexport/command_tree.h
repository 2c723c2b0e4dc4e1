#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "backup/cmd/nvexport/context.h"
#include "backup/utils/result.h"
#include "nvflag/cli.h"

namespace nvexport {

// Builds the export tool's command tree over the two settings records (which
// must outlive the CLI): the root with --version, and the sub-command json with
// its twelve flags, whose run operation is `run_json`. `out` receives usage
// texts, messages and the version line. Fails only for a help-page name the
// tool does not have.
backup::utils::Result<nvflag::CLI> BuildCli(ExportContext& root, JsonContext& json,
                                            const std::string& man_path,
                                            std::function<void()> run_json, std::ostream& out);

}  // namespace nvexport
