#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "backup/cmd/nvimport/context.h"
#include "backup/utils/result.h"
#include "nvflag/cli.h"

namespace nvimport {

// The run operations the tree calls, one per sub-command.
struct RunOperations {
  std::function<void()> csv;
  std::function<void()> json;
};

// Builds the import tool's command tree over the three settings records (which
// must outlive the CLI): the root with --version, and the sub-commands csv and
// json with all their flags. `out` receives usage texts, messages and the
// version line. Fails only for a help-page name the tool does not have.
backup::utils::Result<nvflag::CLI> BuildCli(ImportContext& root, CsvContext& csv, JsonContext& json,
                                            const std::string& man_path, RunOperations run,
                                            std::ostream& out);

}  // namespace nvimport
