#pragma once

#include <functional>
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

// An input the run holds open: how it was named, and what its descriptor is,
// which stands for it however its path was spelled.
struct OpenedPath {
  NamedPath named;
  FileIdentity identity;
};

// What a run reads: files, and folders it reads from, where a file created
// would be read as well: any file, or one `reads_new` says so of. Those it
// holds open already are `opened`, a file or a folder by what each is.
struct ReadPaths {
  std::vector<NamedPath> files;
  std::vector<NamedPath> folders;
  // Whether a file created in `folder`, one of `folders` or of the folders
  // `opened`, under `name` would be read; every file when not set.
  std::function<bool(const NamedPath& folder, const std::string& name)> reads_new = nullptr;
  std::vector<OpenedPath> opened = {};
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

// Refuses a run that would write over what it reads, read back what it
// writes, or write two outputs into one file: an output that names the same
// file (FileIdentity) as an output before it, or else as an input file (one
// held open: as its descriptor is), or that does not exist yet and would be
// created right in an input folder under a name the run reads there, gives
// SameFileError. Only regular files and paths not taken yet are compared: a
// device, a FIFO or a folder holds nothing a run could destroy (two outputs to
// /dev/null are fine). Empty paths name nothing. Inputs are asked for only
// when there is an output to compare. Only looks; nothing is opened or
// created.
Error CheckFilesApart(const std::function<ReadPaths()>& inputs,
                      const std::vector<NamedPath>& outputs);

}  // namespace backup::utils
