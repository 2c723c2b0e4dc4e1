#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "backup/utils/file.h"
#include "backup/utils/result.h"

namespace backup::utils {

// An output a run writes (the export's file, the errors file, the log): its
// descriptor, and whether it is the file standard output was when the run
// started, which the run's result line then follows.
struct Output {
  File file;
  bool shares_stdout = false;
};

// Notes which of `paths` name the file that standard output or standard error
// is now (the same device and inode, through links: /dev/stdout, or the very
// file the shell sent standard output to), keeping a duplicate of that
// descriptor for each. Call when the run starts, before standard error is
// redirected and before any thread opens an output; a later call replaces the
// notes. Such an output must not be opened again by name: that would truncate
// it and give it a file offset of its own, so what the run prints afterwards
// would overwrite what it wrote; and a pipe opened anew is one more writer.
// Returns whether one of them is standard output.
bool NoteStandardStreamOutputs(const std::vector<std::string>& paths);

// Opens the output `path`: for a path noted above, a new duplicate of that
// stream's descriptor (not truncated, its mode left alone, writing at the
// stream's own offset); any other with OpenFile(path, flags, perm). Any
// thread.
Result<Output> OpenOutput(const std::string& path, int flags, mode_t perm);

}  // namespace backup::utils
