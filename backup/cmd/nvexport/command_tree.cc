/*
 * Assembles the export tool's command tree: a root command and one json sub-command whose flags
 * write straight into JsonContext fields. Help pages are looked up by name, and the tree itself is
 * built by the shared import-tool helpers, so shared flags such as --cluster and --threads take
 * the same form in both tools.
 */
#include "backup/cmd/nvexport/command_tree.h"

#include "backup/cmd/nvimport/shared_flags.h"
#include "backup/man/man.h"

namespace nvexport {

using nvflag::FlagOptions;

namespace {

// The flags of json in the order of its usage text.
std::vector<nvflag::FlagPtr> JsonFlags(JsonContext& j) {
  using namespace nvflag;
  // Each flag writes its default into its field as soon as it is built, and writes again when
  // parsing sees it. Eight of the flags reuse the import tool's definitions; bucket, format,
  // output and include-key are specific to export, and only include-key is optional.
  return {
      StringFlag(&j.host, "", nvimport::ClusterFlag()),
      StringFlag(&j.username, "", nvimport::UsernameFlag()),
      StringFlag(&j.password, "", nvimport::PasswordFlag()),
      StringFlag(&j.bucket, "",
                 FlagOptions()
                     .Short("b")
                     .Long("bucket")
                     .Desc("The bucket name to load the json data into")
                     .Required()),
      StringFlag(&j.format, "",
                 FlagOptions()
                     .Short("f")
                     .Long("format")
                     .Desc("The json format type (list or lines)")
                     .Required()),
      StringFlag(&j.output, "",
                 FlagOptions()
                     .Short("o")
                     .Long("output")
                     .Desc("The path of the file to output data to")
                     .Required()),
      StringFlag(
          &j.include_key, "",
          FlagOptions()
              .Long("include-key")
              .Desc("Includes the key in the exported document and specifies a name for field "
                    "the key is included in")),
      StringFlag(&j.cert_file, "", nvimport::CaCertFlag()),
      BoolFlag(&j.no_ssl_verify, false, nvimport::NoSslVerifyFlag()),
      StringFlag(&j.log_file, "", nvimport::LogFileFlag()),
      BoolFlag(&j.verbose, false, nvimport::VerboseFlag()),
      IntFlag(&j.threads, 1, nvimport::ThreadsFlag()),
  };
}

}  // namespace

backup::utils::Result<nvflag::CLI> BuildCli(ExportContext& root, JsonContext& json,
                                            const std::string& man_path,
                                            std::function<void()> run_json, std::ostream& out) {
  // Building the flags stores their defaults in `json` at once, so the defaults are in place even
  // if a help-page lookup below fails.
  auto json_flags = JsonFlags(json);

  // The empty name gives the root's page. A lookup error is returned as it is, and no tree is
  // built.
  auto root_page = backup::man::ExportManual("");
  if (!root_page.ok()) return root_page.error();
  auto json_page = backup::man::ExportManual("json");
  if (!json_page.ok()) return json_page.error();
  // run_json and the flag list are moved into the only sub-command. root.version is bound to the
  // root, and `out` receives every text the tree prints.
  return nvimport::ToolCommandTree(
      "nvexport", "Export data from Norvelle", man_path, *root_page, root.version,
      {nvimport::SubCommand("json", "Export json data", *json_page, std::move(run_json),
                            std::move(json_flags))},
      out);
}

}  // namespace nvexport
