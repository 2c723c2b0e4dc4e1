#include "backup/cmd/nvexport/command_tree.h"

#include "backup/man/man.h"
#include "nvflag/host_validator.h"

#ifndef NV_BUILD_REVISION
#define NV_BUILD_REVISION "unknown"
#endif

namespace nvexport {

using nvflag::FlagOptions;

const char kVersion[] = "1.0.1";

const char* BuildRevision() { return NV_BUILD_REVISION; }

namespace {

// The flags of json in the order of its usage text.
std::vector<nvflag::FlagPtr> JsonFlags(JsonContext& j) {
  using namespace nvflag;
  return {
      StringFlag(&j.host, "",
                 FlagOptions()
                     .Short("c")
                     .Long("cluster")
                     .Env("NV_CLUSTER")
                     .Desc("The hostname of the Norvelle cluster")
                     .Validator(nvflag::HostValidator)
                     .Required()),
      StringFlag(&j.username, "",
                 FlagOptions()
                     .Short("u")
                     .Long("username")
                     .Env("NV_USERNAME")
                     .Desc("The username of the Norvelle cluster")
                     .Required()),
      StringFlag(&j.password, "",
                 FlagOptions()
                     .Short("p")
                     .Long("password")
                     .Env("NV_PASSWORD")
                     .Desc("The password of the Norvelle cluster")
                     .Handler(nvflag::PasswordOptionHandler)
                     .Required()),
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
      StringFlag(
          &j.cert_file, "",
          FlagOptions().Long("cacert").Desc("Verifies the cluster identity with this certificate")),
      BoolFlag(&j.no_ssl_verify, false,
               FlagOptions()
                   .Long("no-ssl-verify")
                   .Desc("Skips SSL verification of certificates against CA")),
      StringFlag(&j.log_file, "",
                 FlagOptions()
                     .Short("l")
                     .Long("log-file")
                     .Desc("Specifies a file to log debugging information")),
      BoolFlag(&j.verbose, false,
               FlagOptions().Short("v").Long("verbose").Desc(
                   "Print debugging infomation (Has no effect if a log file is specified)")),
      IntFlag(&j.threads, 1,
              FlagOptions().Short("t").Long("threads").Desc(
                  "The amount of parallelism use (Default is 1)")),
  };
}

}  // namespace

backup::utils::Result<nvflag::CLI> BuildCli(ExportContext& root, JsonContext& json,
                                            const std::string& man_path,
                                            std::function<void()> run_json, std::ostream& out) {
  auto version_flag = nvflag::BoolFlag(
      &root.version, false, FlagOptions().Long("version").Desc("Prints version information"));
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
  cli.run = [&root, &out] {
    if (root.version) out << "nvexport version " << kVersion << " (" << BuildRevision() << ")\n";
  };
  cli.commands = {json_cmd};
  cli.flags = {version_flag};
  cli.writer = &out;
  return cli;
}

}  // namespace nvexport
