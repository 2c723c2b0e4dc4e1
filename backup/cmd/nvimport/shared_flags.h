#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nvflag/cli.h"
#include "nvflag/flag.h"

namespace nvimport {

// The command-line pieces both tools share: the flags every sub-command of
// nvimport and nvexport declares alike, the version block of the root command,
// and the shape of the tree. Each builder returns fresh options, commands or
// trees; the trees are the caller's.

nvflag::FlagOptions ClusterFlag();      // -c/--cluster, NV_CLUSTER, validated, required
nvflag::FlagOptions UsernameFlag();     // -u/--username, NV_USERNAME, required
nvflag::FlagOptions PasswordFlag();     // -p/--password, NV_PASSWORD, prompted, required
nvflag::FlagOptions CaCertFlag();       // --cacert
nvflag::FlagOptions NoSslVerifyFlag();  // --no-ssl-verify
nvflag::FlagOptions LogFileFlag();      // -l/--log-file
nvflag::FlagOptions VerboseFlag();      // -v/--verbose
nvflag::FlagOptions ThreadsFlag();      // -t/--threads
nvflag::FlagOptions VersionFlag();      // --version, the root command's one flag

// "1.0.1": the version identifier of both tools.
extern const char kVersion[];
// The short source revision the tools were built from.
const char* BuildRevision();

// A sub-command of either tool, with its flags in the order of its usage text;
// `man_page` is relative to the tree's help-page directory.
nvflag::CommandPtr SubCommand(std::string name, std::string desc, std::string man_page,
                              std::function<void()> run, std::vector<nvflag::FlagPtr> flags);

// A tool's tree: the root command `tool` with its one flag, --version, which
// stores into `version`; the root's run operation prints "<tool> version <id>
// (<revision>)" to `out` when it is set, else nothing. `out` also receives the
// usage texts and messages. `version` and `out` must outlive the tree.
nvflag::CLI ToolCommandTree(const char* tool, std::string desc, std::string man_path,
                            std::string man_page, bool& version,
                            std::vector<nvflag::CommandPtr> commands, std::ostream& out);

}  // namespace nvimport
