/*
 * Defines the nvimport command tree: a root command with two sub-commands, csv and json, whose
 * flags write straight into the fields of CsvContext and JsonContext. CsvFlags and JsonFlags pair
 * each field with a flag and the default it holds before parsing, and BuildCli looks up the three
 * help pages and hands the flags, pages and run operations to ToolCommandTree. Parsing the
 * returned CLI fills the record of the chosen sub-command and then calls that sub-command's run
 * operation.
 */
#include "backup/cmd/nvimport/command_tree.h"

#include "backup/cmd/nvimport/shared_flags.h"
#include "backup/man/man.h"

namespace nvimport {

using nvflag::FlagOptions;

namespace {

// Shared by both sub-commands. csv adds Required() to its copy and json keeps it optional, so a
// json line without -g still reaches its run, where the lines format then fails for the empty key
// expression.
FlagOptions GenerateKey() {
  return FlagOptions()
      .Short("g")
      .Long("generate-key")
      .Desc("Generates a key name based on an expression");
}

// Each entry binds one CsvContext field by address to a flag, and the second argument is the
// default the field holds once the tree is built. For example, threads set to 99 beforehand reads
// 1 afterwards, and host "stale" reads empty.
std::vector<nvflag::FlagPtr> CsvFlags(CsvContext& c) {
  using namespace nvflag;
  // RuneFlag takes a single character or one of the escapes \n, \r or \t, so the two characters
  // backslash and t give a tab. Uint64Flag accepts hex such as 0x10, which is 16, and refuses 1.5
  // or anything above the uint64 range.
  return {
      StringFlag(&c.host, "", ClusterFlag()),
      StringFlag(&c.username, "", UsernameFlag()),
      StringFlag(&c.password, "", PasswordFlag()),
      StringFlag(&c.bucket, "",
                 FlagOptions()
                     .Short("b")
                     .Long("bucket")
                     .Desc("The bucket name to load the CSV data into")
                     .Required()),
      StringFlag(
          &c.dataset, "",
          FlagOptions().Short("d").Long("dataset").Desc("The location of the CSV data").Required()),
      StringFlag(&c.generate_key, "", GenerateKey().Required()),
      StringFlag(&c.cert_file, "", CaCertFlag()),
      BoolFlag(&c.no_ssl_verify, false, NoSslVerifyFlag()),
      RuneFlag(&c.field_separator, ',',
               FlagOptions()
                   .Long("field-separator")
                   .Desc("Specifies a the field separator value (Default is ',')")),
      Uint64Flag(
          &c.limit_rows, 0,
          FlagOptions().Long("limit-rows").Desc("Only the first n rows are read from the dataset")),
      Uint64Flag(&c.skip_rows, 0,
                 FlagOptions().Long("skip-rows").Desc("Skips the first n rows from the dataset.")),
      BoolFlag(&c.infer_types, false,
               FlagOptions()
                   .Long("infer-types")
                   .Desc("Infer the type of each field (bool, int, float, string)")),
      BoolFlag(&c.omit_empty, false,
               FlagOptions().Long("omit-empty").Desc("Omit fields that have empty values")),
      StringFlag(&c.log_file, "", LogFileFlag()),
      BoolFlag(&c.verbose, false, VerboseFlag()),
      IntFlag(&c.threads, 1, ThreadsFlag()),
  };
}

// Like CsvFlags, but with document limits instead of row limits, a required --format, an optional
// --generate-key and an --errors-log path. There are no separator, type-inference or omit-empty
// flags.
std::vector<nvflag::FlagPtr> JsonFlags(JsonContext& j) {
  using namespace nvflag;
  return {
      StringFlag(&j.host, "", ClusterFlag()),
      StringFlag(&j.username, "", UsernameFlag()),
      StringFlag(&j.password, "", PasswordFlag()),
      StringFlag(&j.bucket, "",
                 FlagOptions()
                     .Short("b")
                     .Long("bucket")
                     .Desc("The bucket name to load the json data into")
                     .Required()),
      StringFlag(&j.dataset, "",
                 FlagOptions()
                     .Short("d")
                     .Long("dataset")
                     .Desc("The location of the json data")
                     .Required()),
      StringFlag(&j.format, "",
                 FlagOptions()
                     .Short("f")
                     .Long("format")
                     .Desc("The json format type (sample, list, or lines)")
                     .Required()),
      StringFlag(&j.generate_key, "", GenerateKey()),
      StringFlag(&j.cert_file, "", CaCertFlag()),
      BoolFlag(&j.no_ssl_verify, false, NoSslVerifyFlag()),
      Uint64Flag(
          &j.limit_docs, 0,
          FlagOptions().Long("limit-docs").Desc("Only the first n docs are read from the dataset")),
      Uint64Flag(&j.skip_docs, 0,
                 FlagOptions().Long("skip-docs").Desc("Skips the first n docs from the dataset.")),
      IntFlag(&j.threads, 1, ThreadsFlag()),
      StringFlag(
          &j.errors_log, "",
          FlagOptions()
              .Short("e")
              .Long("errors-log")
              .Desc("A path to a file that will contain documents that could not be loaded due to "
                    "being invalid JSON and documents that failed to have a key generated for "
                    "them")),
      StringFlag(&j.log_file, "", LogFileFlag()),
      BoolFlag(&j.verbose, false, VerboseFlag()),
  };
}

}  // namespace

// Returns an error without a tree if any help-page lookup fails, and otherwise returns the CLI
// from ToolCommandTree.
backup::utils::Result<nvflag::CLI> BuildCli(ImportContext& root, CsvContext& csv, JsonContext& json,
                                            const std::string& man_path, RunOperations run,
                                            std::ostream& out) {
  // The flag lists hold pointers into csv and json, so those records must outlive the returned
  // CLI.
  auto csv_flags = CsvFlags(csv);
  auto json_flags = JsonFlags(json);

  // The empty name selects the root page, which the tests see as nvimport/nvimport.html. The first
  // lookup that fails has its error returned as is.
  auto root_page = backup::man::ImportManual("");
  if (!root_page.ok()) return root_page.error();
  auto csv_page = backup::man::ImportManual("csv");
  if (!csv_page.ok()) return csv_page.error();
  auto json_page = backup::man::ImportManual("json");
  if (!json_page.ok()) return json_page.error();

  // run.csv and run.json are moved into their sub-commands and called only when parsing of that
  // sub-command succeeds. Usage texts, errors and the version line go to out, which the tests
  // capture.
  return ToolCommandTree(
      "nvimport", "Import data into Norvelle", man_path, *root_page, root.version,
      {SubCommand("csv", "Import csv data", *csv_page, std::move(run.csv), std::move(csv_flags)),
       SubCommand("json", "Import json data", *json_page, std::move(run.json),
                  std::move(json_flags))},
      out);
}

}  // namespace nvimport
