// nvexport: writes every JSON document of a Norvelle bucket to one file.

#include <iostream>
#include <string>
#include <vector>

#include "backup/cmd/nvexport/cluster_source.h"
#include "backup/cmd/nvexport/command_tree.h"
#include "backup/cmd/nvexport/run.h"
#include "backup/man/man.h"
#include "backup/platform/cpu_profile.h"

int main(int argc, char** argv) {
  // Ended early by a run operation's failure routine, the profile is cut short.
  backup::platform::CpuProfile profile;
  if (auto err = profile.Start()) {
    std::cout << err.Message() << "\n" << std::flush;
    return 1;
  }

  auto man_path = backup::man::ManPath(NV_INSTALL_TYPE);
  if (!man_path.ok()) {
    std::cout << man_path.error().Message() << "\n" << std::flush;
    return 0;
  }

  nvexport::ExportContext root;
  nvexport::JsonContext json;
  int status = 0;
  auto cli = nvexport::BuildCli(
      root, json, *man_path, [&] { status = nvexport::RunJson(json, nvexport::ClusterSource); },
      std::cout);
  if (!cli.ok()) {
    std::cerr << cli.error().Message() << "\n";
    return 1;
  }
  if (auto fault = cli->Parse(std::vector<std::string>(argv, argv + argc))) {
    std::cerr << fault.Message() << "\n";
    return 1;
  }
  std::cout.flush();
  return status;
}
