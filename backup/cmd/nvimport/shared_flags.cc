/*
 * Builds the flag options shared by the sub-commands of both tools and assembles their command
 * trees for the flag library. SubCommand packs a name, description, help page, run callback and
 * flags into a fresh command; ToolCommandTree puts those commands under a root whose only flag is
 * --version. The library fills the version bool while parsing, and the root's run callback reads
 * it afterwards to print the version line to the tree's writer. The callback keeps the tool
 * pointer and references to the bool and the stream, so all three must outlive the tree.
 */
#include "backup/cmd/nvimport/shared_flags.h"

#include <memory>
#include <utility>

#include "nvflag/handlers.h"
#include "nvflag/host_validator.h"

#ifndef NV_BUILD_REVISION
// Builds that do not define the revision report "unknown" in the version line.
#define NV_BUILD_REVISION "unknown"
#endif

namespace nvimport {

using nvflag::FlagOptions;

FlagOptions ClusterFlag() {
  return FlagOptions()
      .Short("c")
      .Long("cluster")
      .Env("NV_CLUSTER")
      .Desc("The hostname of the Norvelle cluster")
      .Validator(nvflag::HostValidator)
      .Required();
}

FlagOptions UsernameFlag() {
  return FlagOptions()
      .Short("u")
      .Long("username")
      .Env("NV_USERNAME")
      .Desc("The username of the Norvelle cluster")
      .Required();
}

FlagOptions PasswordFlag() {
  return FlagOptions()
      .Short("p")
      .Long("password")
      .Env("NV_PASSWORD")
      .Desc("The password of the Norvelle cluster")
      .Handler(nvflag::PasswordOptionHandler)
      .Required();
}

FlagOptions CaCertFlag() {
  return FlagOptions().Long("cacert").Desc("Verifies the cluster identity with this certificate");
}

FlagOptions NoSslVerifyFlag() {
  return FlagOptions()
      .Long("no-ssl-verify")
      .Desc("Skips SSL verification of certificates against CA");
}

FlagOptions LogFileFlag() {
  return FlagOptions()
      .Short("l")
      .Long("log-file")
      .Desc("Specifies a file to log debugging information");
}

FlagOptions VerboseFlag() {
  return FlagOptions().Short("v").Long("verbose").Desc(
      "Print debugging infomation (Has no effect if a log file is specified)");
}

FlagOptions ThreadsFlag() {
  return FlagOptions().Short("t").Long("threads").Desc(
      "The amount of parallelism use (Default is 1)");
}

FlagOptions VersionFlag() {
  return FlagOptions().Long("version").Desc("Prints version information");
}

const char kVersion[] = "1.0.1";

const char* BuildRevision() { return NV_BUILD_REVISION; }

nvflag::CommandPtr SubCommand(std::string name, std::string desc, std::string man_page,
                              std::function<void()> run, std::vector<nvflag::FlagPtr> flags) {
  auto command = std::make_shared<nvflag::Command>();
  command->name = std::move(name);
  command->desc = std::move(desc);
  command->man_page = std::move(man_page);
  command->run = std::move(run);
  command->flags = std::move(flags);
  return command;
}

nvflag::CLI ToolCommandTree(const char* tool, std::string desc, std::string man_path,
                            std::string man_page, bool& version,
                            std::vector<nvflag::CommandPtr> commands, std::ostream& out) {
  nvflag::CLI cli;
  cli.name = tool;
  cli.desc = std::move(desc);
  cli.man_path = std::move(man_path);
  cli.man_page = std::move(man_page);
  // The flag's default is false, so the root's run prints nothing unless --version was given.
  cli.flags = {nvflag::BoolFlag(&version, false, VersionFlag())};
  // The tool name is kept as a pointer, so the characters it names must live as long as the tree.
  cli.run = [tool, &version, &out] {
    if (version) out << tool << " version " << kVersion << " (" << BuildRevision() << ")\n";
  };
  cli.commands = std::move(commands);
  cli.writer = &out;
  return cli;
}

}  // namespace nvimport
