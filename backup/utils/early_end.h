#pragma once

#include "backup/utils/error.h"

namespace backup::utils {

// How a run ends once its outcome is decided while the thread that runs it is held up
// where it cannot learn of it: reading input that may never come, after the writers gave
// up. The programs install a handler that ends the run as an interrupt does, with
// `cause` as the run's error: the file writers write out what they hold, the failure
// line is printed and the process ends, without that thread. A program's handler does
// not return; without one (a job run in-process), or with one that returns (a test's),
// EndRunEarly returns and the run ends when the held-up thread comes back. Install the
// handler before the run's first thread starts; any thread may call EndRunEarly.
using EarlyEndHandler = void (*)(const Error& cause);
void SetEarlyEndHandler(EarlyEndHandler handler);
void EndRunEarly(const Error& cause);

}  // namespace backup::utils
