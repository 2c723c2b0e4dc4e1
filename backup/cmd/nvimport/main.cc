// nvimport: loads JSON and CSV documents into a Norvelle bucket.

#include <iostream>
#include <string>
#include <vector>

#include "backup/cmd/nvimport/command_tree.h"
#include "backup/cmd/nvimport/run.h"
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

  nvimport::ImportContext root;
  nvimport::CsvContext csv;
  nvimport::JsonContext json;
  int status = 0;
  nvimport::RunOperations run{[&] { status = nvimport::RunCsv(csv); },
                              [&] { status = nvimport::RunJson(json); }};
  auto cli = nvimport::BuildCli(root, csv, json, *man_path, std::move(run), std::cout);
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
