/*
 * Holds the exact help texts of the root command and of its csv and json subcommands, as constants
 * that tests compare with the tool's output. Each flag line puts an optional short form and the
 * long name at the left, with the description starting in one fixed column. Wrapped description
 * lines continue indented to that same column, and each text ends with a blank line. Any change to
 * the tool's output has to be made here character for character, or the comparisons fail.
 */
#pragma once

// The usage texts of the import tool, byte for byte, as users have always seen them.

namespace nvimport::testdata {

// Lists the two subcommands and the global flags; --version has no short form, so spaces stand
// where "-x," would be and the long names stay aligned.
inline constexpr char kRootUsage[] =
    "nvimport [<command>] [<args>]\n"
    "\n"
    "  csv    Import csv data\n"
    "  json   Import json data\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "     --version                Prints version information\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

// Here -g,--generate-key is among the required flags, and the row-count flags are --limit-rows and
// --skip-rows; the csv-only flags (--field-separator, --infer-types, --omit-empty) appear only in
// this text.
inline constexpr char kCsvUsage[] =
    "nvimport csv [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "  -c,--cluster                The hostname of the Norvelle cluster\n"
    "  -u,--username               The username of the Norvelle cluster\n"
    "  -p,--password               The password of the Norvelle cluster\n"
    "  -b,--bucket                 The bucket name to load the CSV data into\n"
    "  -d,--dataset                The location of the CSV data\n"
    "  -g,--generate-key           Generates a key name based on an expression\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "     --cacert                 Verifies the cluster identity with this\n"
    "                              certificate\n"
    "     --no-ssl-verify          Skips SSL verification of certificates against CA\n"
    "     --field-separator        Specifies a the field separator value (Default is\n"
    "                              ',')\n"
    "     --limit-rows             Only the first n rows are read from the dataset\n"
    "     --skip-rows              Skips the first n rows from the dataset.\n"
    "     --infer-types            Infer the type of each field (bool, int, float,\n"
    "                              string)\n"
    "     --omit-empty             Omit fields that have empty values\n"
    "  -l,--log-file               Specifies a file to log debugging information\n"
    "  -v,--verbose                Print debugging infomation (Has no effect if a log\n"
    "                              file is specified)\n"
    "  -t,--threads                The amount of parallelism use (Default is 1)\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

// Unlike the csv text, -g,--generate-key sits under the optional flags here, -f,--format is
// required, the count flags are --limit-docs and --skip-docs, and -e,--errors-log wraps over four
// lines.
inline constexpr char kJsonUsage[] =
    "nvimport json [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "  -c,--cluster                The hostname of the Norvelle cluster\n"
    "  -u,--username               The username of the Norvelle cluster\n"
    "  -p,--password               The password of the Norvelle cluster\n"
    "  -b,--bucket                 The bucket name to load the json data into\n"
    "  -d,--dataset                The location of the json data\n"
    "  -f,--format                 The json format type (sample, list, or lines)\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "  -g,--generate-key           Generates a key name based on an expression\n"
    "     --cacert                 Verifies the cluster identity with this\n"
    "                              certificate\n"
    "     --no-ssl-verify          Skips SSL verification of certificates against CA\n"
    "     --limit-docs             Only the first n docs are read from the dataset\n"
    "     --skip-docs              Skips the first n docs from the dataset.\n"
    "  -t,--threads                The amount of parallelism use (Default is 1)\n"
    "  -e,--errors-log             A path to a file that will contain documents that\n"
    "                              could not be loaded due to being invalid JSON and\n"
    "                              documents that failed to have a key generated for\n"
    "                              them\n"
    "  -l,--log-file               Specifies a file to log debugging information\n"
    "  -v,--verbose                Print debugging infomation (Has no effect if a log\n"
    "                              file is specified)\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

}  // namespace nvimport::testdata
