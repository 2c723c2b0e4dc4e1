// nvexport: writes every JSON document of a Norvelle bucket to one file.

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backup/cmd/nvexport/cluster_source.h"
#include "backup/cmd/nvexport/command_tree.h"
#include "backup/cmd/nvexport/run.h"
#include "backup/man/man.h"

namespace {

// Stops the CPU profile when the entry point returns. The failure routine of
// the run operation ends the process without passing here.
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
