#pragma once

#include "backup/utils/error.h"

namespace backup::platform {

// CpuProfile records a CPU profile into the file NV_RUNTIME_PPROF names, from
// Start until it is destroyed. A failure routine that ends the process without
// returning from main cuts the profile short. One per process, owned by main.
class CpuProfile {
 public:
  CpuProfile() = default;
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Does nothing unless NV_RUNTIME_PPROF is set and not empty. The file is
  // created or truncated first, so a path that cannot be written fails here
  // ("open <path>: <reason>") rather than after the run.
  utils::Error Start();

 private:
  bool on_ = false;
};

}  // namespace backup::platform
