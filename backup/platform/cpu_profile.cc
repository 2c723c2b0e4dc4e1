#include "backup/platform/cpu_profile.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace backup::platform {

CpuProfile::~CpuProfile() {
  if (on_) ProfilerStop();
}

utils::Error CpuProfile::Start() {
  const char* path = std::getenv("NV_RUNTIME_PPROF");
  if (path == nullptr || *path == '\0') return {};
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::NewError("open " + std::string(path) + ": " + std::strerror(errno));
  ::close(fd);
  on_ = ProfilerStart(path) != 0;
  return {};
}

}  // namespace backup::platform
