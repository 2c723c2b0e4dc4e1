// nvimport: loads JSON and CSV documents into a Norvelle bucket.

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backup/cmd/nvimport/command_tree.h"
#include "backup/cmd/nvimport/run.h"
#include "backup/man/man.h"

namespace {

// Stops the CPU profile when the entry point returns. The failure routines of
// the run operations end the process without passing here.
struct ProfileGuard {
  bool on = false;
  ~ProfileGuard() {
    if (on) ProfilerStop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ProfileGuard profile;
  if (const char* pprof = std::getenv("NV_RUNTIME_PPROF"); pprof && *pprof) {
    int fd = ::open(pprof, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::cout << "open " << pprof << ": " << std::strerror(errno) << "\n" << std::flush;
      return 1;
    }
    ::close(fd);
    profile.on = ProfilerStart(pprof) != 0;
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
