#pragma once

#include <string>
#include <vector>

namespace bench {

// What one run of a program cost, by the kernel's own accounting of that process.
struct MeasuredRun {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not run
  double wall_s = 0;
  double user_s = 0;
  double sys_s = 0;
  long peak_kib = 0;  // the program's peak resident memory
};

// Runs `argv` (argv[0] a path) with standard output and error sent to `output`, and
// returns its exit status, times and peak memory. The program is started through
// /usr/bin/time: the peak a parent reads from wait4() for a child it forked includes the
// parent's own memory copied at fork, so a benchmark that holds gigabytes would report
// them as the program's. Blocks until the program ends; callable from any one thread.
MeasuredRun RunMeasured(const std::vector<std::string>& argv,
                        const std::string& output = "/dev/null");

}  // namespace bench
