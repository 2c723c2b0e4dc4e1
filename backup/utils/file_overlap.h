#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/file_identity.h"

namespace backup::utils {

// A file the user named for a run: how it was named (the flag, "--errors-log")
// and the path given.
struct NamedPath {
  std::string what;
  std::string path;
};

// An input of the run as it was opened: how it was named, and what it is,
// which stands for it however its path was spelled and wherever it is moved.
struct OpenedPath {
  NamedPath named;
  FileIdentity identity;
};

// What a run reads, each as it was opened or listed: files, and folders it
// reads from, where a file created would be read as well: any file, or one
// `reads_new` says so of.
struct ReadPaths {
  std::vector<OpenedPath> opened;
  // The inputs too many to copy (a sample folder's files), looked up where
  // they are kept: how the one that is `file` was named, if one is; none when
  // not set.
  std::function<std::optional<NamedPath>(const FileIdentity& file)> find = nullptr;
  // Whether a file created in `folder`, one of the folders opened, under
  // `name` would be read; every file when not set.
  std::function<bool(const NamedPath& folder, const std::string& name)> reads_new = nullptr;
};

// How an output meets another path of the run.
enum class Overlap { kInputFile, kOutputFile, kInputFolder };

// An output of a run that is the same file as one of its inputs or as another
// of its outputs, or that would be created in a folder the run reads.
class SameFileError : public ErrorObject {
 public:
  SameFileError(NamedPath output, NamedPath other, Overlap overlap)
      : output_(std::move(output)), other_(std::move(other)), overlap_(overlap) {}
  std::string Message() const override;

  const NamedPath& output() const { return output_; }
  const NamedPath& other() const { return other_; }

 private:
  NamedPath output_;
  NamedPath other_;
  Overlap overlap_;
};

// Whether a run may name `file` only once among its inputs and outputs: a regular file
// (written over), a FIFO, a pipe or a socket (whose lines would mix, or which
// would feed the run its own output and never end), a block device, and a
// file not made yet (opening both would make one). Not a character device,
// which every run may share (/dev/null, a terminal), nor a folder, which no
// output can be.
bool NamedOnlyOnce(const FileIdentity& file);

// Refuses a run that would write over what it reads, read back what it
// writes, or write two outputs into one file: an output that names the same
// file (FileIdentity) as an output before it, or else as an input file (as it
// was opened), or that does not exist yet and would be created right in an
// input folder under a name the run reads there, gives SameFileError. Only
// what NamedOnlyOnce is compared (two outputs to /dev/null are fine). Empty
// paths name nothing. Inputs are asked for only when there is an output to
// compare. Only looks; nothing is opened or created.
Error CheckFilesApart(const std::function<ReadPaths()>& inputs,
                      const std::vector<NamedPath>& outputs);

}  // namespace backup::utils
