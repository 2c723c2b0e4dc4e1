#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/utils/file.h"
#include "backup/utils/file_identity.h"
#include "backup/utils/file_overlap.h"
#include "backup/utils/result.h"

namespace backup::utils {

// An output a run writes (the export's file, the errors file, the log): its
// descriptor, and whether it is the file standard output was when the run
// started, which the run's result line then follows.
struct Output {
  File file;
  bool shares_stdout = false;
};

// RunFiles is what the process's run reads and writes, from the moment its
// inputs are open: the inputs as they were opened, the outputs it names, the
// outputs opened so far, and a duplicate of standard output or standard
// error for each output that names one of them. The check at start-up
// compares paths; but a path may be linked, renamed or replaced before its
// output is opened, which happens only once the cluster has answered, so each
// output is compared again as the file its descriptor is, before a byte of
// it changes. One per process, as a process makes one run (Process()), never
// destroyed: an output may be opened while the process exits. Any thread.
class RunFiles {
 public:
  static RunFiles& Process();

  // Starts the run, forgetting any earlier one. `inputs` are what it opened,
  // each held open for the rest of the run (so that what it is cannot pass to
  // another file), or listed (a sample folder's files); `outputs` what it
  // writes, by flag and path. Notes which of the outputs name the file that
  // standard output or standard error is now (the same device and inode,
  // through links: /dev/stdout, or the very file the shell sent standard
  // output to), keeping a duplicate of that descriptor for each. Call before
  // standard error is redirected and before any output is opened. Returns
  // whether an output is standard output.
  bool Start(std::vector<OpenedPath> inputs, std::vector<NamedPath> outputs);

  // Opens the output `path` with the open(2) `flags`: a path noted as a
  // standard stream as a new duplicate of that stream's descriptor (not
  // truncated, its mode left alone, writing at the stream's own offset),
  // which must not be opened again by name (that would truncate it and give
  // it an offset of its own, so what the run prints afterwards would write
  // over it; and a pipe opened anew is one more writer); any other with
  // OpenFile, without truncating it yet. When the run names `path` as an
  // output, the descriptor is then compared with every input of the run and
  // every output opened before it (what NamedOnlyOnce says of): the same file
  // is a SameFileError and is closed as it was; else it is truncated when
  // `flags` ask so, and counts as opened. A path the run does not name is
  // opened as asked.
  Result<Output> OpenOutput(const std::string& path, int flags, mode_t perm);

  // For an input opened while the run goes (a file of a sample folder, read
  // after the outputs are open): a SameFileError when the descriptor `fd` is
  // one of the outputs opened.
  Error CheckInput(const NamedPath& input, int fd) const;

 private:
  RunFiles() = default;

  // An output named after a standard stream, and a duplicate of that stream.
  struct Stream {
    std::string path;
    int fd;
    bool shares_stdout;
  };
  // A descriptor for `path` and whether it is standard output: a duplicate of
  // a noted stream, or nothing when none is noted for it. With mu_ held.
  Result<std::optional<Output>> DuplicateStreamLocked(const std::string& path) const;
  // The output named `path`, if the run names one so. With mu_ held.
  const NamedPath* NamedOutputLocked(const std::string& path) const;

  mutable std::mutex mu_;
  // All guarded by mu_.
  std::vector<OpenedPath> inputs_;
  std::vector<NamedPath> outputs_;
  std::vector<OpenedPath> opened_;
  std::vector<Stream> streams_;
};

}  // namespace backup::utils
