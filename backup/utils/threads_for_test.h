#pragma once
#include <filesystem>
#include <iterator>

#include "backup/utils/timer_service.h"

namespace backup::utils {

// The number of threads the process runs now (joined or ended ones no longer count).
// Test code only.
inline int LiveThreadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return -1;
  return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The threads of the process before a test makes anything: the shared timer thread, which
// starts on first use and then lives as long as the process, is started first so that it
// does not count as one the test left behind.
inline int ThreadBaseline() {
  TimerService::Default();
  return LiveThreadCount();
}

}  // namespace backup::utils
