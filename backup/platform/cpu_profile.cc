#include "backup/platform/cpu_profile.h"

#include <fcntl.h>
#include <gperftools/profiler.h>

#include <cstdlib>
#include <string>

#include "backup/utils/file.h"
#include "backup/utils/run_files.h"

namespace backup::platform {

CpuProfile::~CpuProfile() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) ProfilerStop();
}

utils::Error CpuProfile::Start() {
  const char* path = std::getenv("NV_RUNTIME_PPROF");
  if (path == nullptr || *path == '\0') return {};
  // Not truncated yet: it may turn out to be what the run reads.
  auto file = utils::OpenFile(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
  if (!file.ok()) return file.error();
  utils::RunFiles::Process().HoldEarlyOutput(
      {"NV_RUNTIME_PPROF", path}, std::move(*file), [](const utils::File& compared) {
        // The profiler opens a path of its own: this one is the compared file
        // itself, wherever it has been moved. A failure to start is no
        // failure of the run.
        ProfilerStart(("/proc/self/fd/" + std::to_string(compared.fd())).c_str());
      });
  return {};
}

}  // namespace backup::platform
