#pragma once

namespace backup::platform {

// Points the process's standard error at the open descriptor `fd`, so that
// whatever the process writes there later lands beside the log lines. A
// negative `fd` closes standard error. A failure is logged as a warning through
// nvlog and otherwise ignored. Call once, from the main thread, at start-up.
void RedirectStderr(int fd);

}  // namespace backup::platform
