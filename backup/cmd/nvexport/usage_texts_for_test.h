#pragma once

// The usage texts of the export tool, byte for byte, as users have always seen them.

namespace nvexport::testdata {

inline constexpr char kRootUsage[] =
    "nvexport [<command>] [<args>]\n"
    "\n"
    "  json   Export json data\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "     --version                Prints version information\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

inline constexpr char kJsonUsage[] =
    "nvexport json [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "  -c,--cluster                The hostname of the Norvelle cluster\n"
    "  -u,--username               The username of the Norvelle cluster\n"
    "  -p,--password               The password of the Norvelle cluster\n"
    "  -b,--bucket                 The bucket name to load the json data into\n"
    "  -f,--format                 The json format type (list or lines)\n"
    "  -o,--output                 The path of the file to output data to\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "     --include-key            Includes the key in the exported document and\n"
    "                              specifies a name for field the key is included in\n"
    "     --cacert                 Verifies the cluster identity with this\n"
    "                              certificate\n"
    "     --no-ssl-verify          Skips SSL verification of certificates against CA\n"
    "  -l,--log-file               Specifies a file to log debugging information\n"
    "  -v,--verbose                Print debugging infomation (Has no effect if a log\n"
    "                              file is specified)\n"
    "  -t,--threads                The amount of parallelism use (Default is 1)\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

}  // namespace nvexport::testdata
