#include "backup/cmd/nvexport/command_tree.h"

#include "backup/cmd/nvimport/shared_flags.h"
#include "backup/man/man.h"

namespace nvexport {

using nvflag::FlagOptions;

namespace {

// The flags of json in the order of its usage text.
std::vector<nvflag::FlagPtr> JsonFlags(JsonContext& j) {
  using namespace nvflag;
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
  auto version_flag = nvflag::BoolFlag(&root.version, false, nvimport::VersionFlag());
  auto json_flags = JsonFlags(json);

  auto root_page = backup::man::ExportManual("");
  if (!root_page.ok()) return root_page.error();
  auto json_page = backup::man::ExportManual("json");
  if (!json_page.ok()) return json_page.error();

  auto json_cmd = std::make_shared<nvflag::Command>();
  json_cmd->name = "json";
  json_cmd->desc = "Export json data";
  json_cmd->man_page = *json_page;
  json_cmd->run = std::move(run_json);
  json_cmd->flags = std::move(json_flags);

  nvflag::CLI cli;
  cli.name = "nvexport";
  cli.desc = "Export data from Norvelle";
  cli.man_path = man_path;
  cli.man_page = *root_page;
  cli.run = nvimport::VersionOperation("nvexport", root.version, out);
  cli.commands = {json_cmd};
  cli.flags = {version_flag};
  cli.writer = &out;
  return cli;
}

}  // namespace nvexport
