#pragma once

#include <sys/types.h>

#include <functional>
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
// outputs opened so far (the one opened at the process's entry too), and a
// duplicate of standard output or standard
// error for each output that names one of them. The check at start-up
// compares paths; but a path may be linked, renamed or replaced before its
// output is opened, which happens only once the cluster has answered, so each
// output is compared again as the file its descriptor is, before a byte of
// it changes. One per process, as a process makes one run (Process()), never
// destroyed: an output may be opened while the process exits. Any thread.
class RunFiles {
 public:
  static RunFiles& Process();

  // A run's files of their own, for a test that must not leave the
  // process's behind.
  RunFiles() = default;
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // Holds `file`, an output the process opened at its entry, before its run
  // was known (the CPU profile), as `named`. Nothing may write to it before
  // the run has compared it with what it reads and writes (Start); then it is
  // truncated and handed to `use`, once, and each output opened later is
  // compared with it as with any other. The file stays open for the rest of
  // the process. Call before Start.
  void HoldEarlyOutput(NamedPath named, File file, std::function<void(const File&)> use);

  // Starts the run, forgetting any earlier one. `inputs` are what it opened,
  // each held open for the rest of the run (so that what it is cannot pass to
  // another file), or listed (a sample folder's files, looked up where they
  // are kept); `outputs` what it writes, by flag and path. Notes which of the
  // outputs name the file that standard output or standard error is now (the
  // same device and inode, through links: /dev/stdout, or the very file the
  // shell sent standard output to), keeping a duplicate of that descriptor
  // for each. Then each output held since the entry (HoldEarlyOutput) is
  // compared, as the file it opened, with every input and with what every
  // output names now: the same file is a SameFileError, and the held file
  // keeps its bytes; else it is put to use. Call before standard error is
  // redirected and before any output is opened. Returns whether an output is
  // standard output.
  Result<bool> Start(ReadPaths inputs, std::vector<NamedPath> outputs);

  // For a process that ends without starting a run (usage, help, a
  // command-line error): puts to use the outputs held since the entry that
  // no run did, there being no file of a run to compare them with.
  Error UseEarlyOutputs();

  // Opens the output `path` with the open(2) `flags`: a path noted as a
  // standard stream as a new duplicate of that stream's descriptor (not
  // truncated, its mode left alone, writing at the stream's own offset),
  // which must not be opened again by name (that would truncate it and give
  // it an offset of its own, so what the run prints afterwards would write
  // over it; and a pipe opened anew is one more writer); any other with
  // OpenFile, without truncating it yet. When the run names `path` as an
  // output, the descriptor is then compared with every output opened before
  // it, and, unless this call created the file (a file just made is none of
  // the inputs, whose own may since have been freed and given to it), with
  // every input of the run (what NamedOnlyOnce says of): the same file is a
  // SameFileError and is closed as it was; else it is truncated when `flags`
  // ask so, and counts as opened. A path the run does not name is opened as
  // asked.
  Result<Output> OpenOutput(const std::string& path, int flags, mode_t perm);

  // For an input opened while the run goes (a file of a sample folder, read
  // after the outputs are open), which is `file`: a SameFileError, with the
  // input named as `input` says, when it is one of the outputs opened.
  Error CheckInput(const FileIdentity& file, const std::function<NamedPath()>& input) const;

 private:
  // An output named after a standard stream, and a duplicate of that stream.
  struct Stream {
    std::string path;
    int fd;
    bool shares_stdout;
  };
  // An output held since the process's entry; `use` until it is put to use.
  struct Early {
    NamedPath named;
    File file;
    std::function<void(const File&)> use;
  };
  // A descriptor for `path` and whether it is standard output: a duplicate of
  // a noted stream, or nothing when none is noted for it. With mu_ held.
  Result<std::optional<Output>> DuplicateStreamLocked(const std::string& path) const;
  // The output named `path`, if the run names one so. With mu_ held.
  const NamedPath* NamedOutputLocked(const std::string& path) const;
  // How the input that is `file` was named, if one is. With mu_ held.
  std::optional<NamedPath> SameInputLocked(const FileIdentity& file) const;
  // Compares each early output with the inputs and the named outputs, and
  // puts those that are none of them to use. With mu_ held.
  Error StartEarlyLocked();
  // Truncates `early` and hands it to its use, unless it was already. With
  // mu_ held.
  Error UseLocked(Early& early);

  mutable std::mutex mu_;
  // All guarded by mu_.
  ReadPaths inputs_;
  std::vector<NamedPath> outputs_;
  std::vector<OpenedPath> opened_;
  std::vector<Stream> streams_;
  std::vector<Early> early_;
};

}  // namespace backup::utils
