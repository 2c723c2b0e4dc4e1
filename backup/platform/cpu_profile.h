#pragma once

#include "backup/utils/error.h"

namespace backup::platform {

// CpuProfile records a CPU profile into the file NV_RUNTIME_PPROF names. The
// file is opened at the entry (created when missing, as every new output is)
// and is from then on an output of the run like the others: held by the
// process's utils::RunFiles, it is truncated and recorded into only once the
// run has compared it, as the file opened, with every file it reads and
// writes, and it is written through that very file, whatever its path names
// by then. An invocation that runs nothing (usage, help, a command-line
// error) leaves it as it was. The recording stops when this is destroyed; a
// failure routine that ends the process without returning from main cuts it
// short. One per process, owned by main, on the main thread.
class CpuProfile {
 public:
  CpuProfile() = default;
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Does nothing unless NV_RUNTIME_PPROF is set and not empty. The file is
  // opened (created when missing) first, so a path that cannot be written
  // fails here ("open <path>: <reason>") rather than after the run.
  utils::Error Start();
};

}  // namespace backup::platform
