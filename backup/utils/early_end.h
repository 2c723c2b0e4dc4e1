#pragma once

#include "backup/utils/error.h"

namespace backup::utils {

// How a run ends once its outcome is decided on a thread that is not the one that
// runs it, or while that one is held up where it cannot learn of it: a file writer
// whose file refuses its bytes; reading input that may never come, after the writers
// gave up. The programs install a handler that ends the run as an interrupt does, with
// `cause` as the run's error: the file writers write out what they hold, the failure
// line is printed and the process ends, without the job's thread. The handler hands
// that to a thread of its own and returns at once, so the caller (a file writer that
// the flush waits for) goes on; without a handler (a job run in-process) EndRunEarly
// does nothing, and the run ends when the job's thread learns of the cause. Install the
// handler before the run's first thread starts; any thread may call EndRunEarly.
using EarlyEndHandler = void (*)(const Error& cause);
void SetEarlyEndHandler(EarlyEndHandler handler);
void EndRunEarly(const Error& cause);

}  // namespace backup::utils
