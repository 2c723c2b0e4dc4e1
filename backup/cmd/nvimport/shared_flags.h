#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "nvflag/flag.h"

namespace nvimport {

// The command-line pieces both tools share: the flags every sub-command of
// nvimport and nvexport declares alike, and the version block of the root
// command. Each builder returns fresh options for one declaration.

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

// The run operation of a tool's root command: prints "<tool> version <id>
// (<revision>)" to `out` when `version` is set, else nothing. Both must
// outlive the operation.
std::function<void()> VersionOperation(const char* tool, const bool& version, std::ostream& out);

}  // namespace nvimport
