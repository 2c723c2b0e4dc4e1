#include "backup/cmd/nvimport/entry_point.h"

#include <csignal>
#include <iostream>
#include <vector>

#include "backup/man/man.h"
#include "backup/platform/cpu_profile.h"
#include "backup/platform/large_allocations.h"
#include "backup/utils/run_files.h"

namespace nvimport {

int ToolMain(int argc, char** argv, const char* install_type, const CliBuilder& build_cli,
             const int* status) {
  // A reader of standard output or of an output file that goes away must not
  // kill a run half-way: its writes fail instead, and the run decides.
  std::signal(SIGPIPE, SIG_IGN);
  backup::platform::ReturnLargeAllocationsWhenFreed();
  // Ended early by a run operation's failure routine, the profile is cut short.
  backup::platform::CpuProfile profile;
  if (auto err = profile.Start()) {
    std::cout << err.Message() << "\n" << std::flush;
    return 1;
  }

  auto man_path = backup::man::ManPath(install_type);
  if (!man_path.ok()) {
    std::cout << man_path.error().Message() << "\n" << std::flush;
    return 0;
  }

  auto cli = build_cli(*man_path);
  if (!cli.ok()) {
    std::cerr << cli.error().Message() << "\n";
    return 1;
  }
  backup::utils::Error fault = cli->Parse(std::vector<std::string>(argv, argv + argc));
  // A run compared the profile with its files and put it to use; anything
  // else had no files to compare it with. A profile that cannot be written is
  // no failure of the invocation.
  (void)backup::utils::RunFiles::Process().UseEarlyOutputs();
  if (fault) {
    std::cerr << fault.Message() << "\n";
    return 1;
  }
  std::cout.flush();
  return *status;
}

}  // namespace nvimport
