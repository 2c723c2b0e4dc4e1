#pragma once
#include <memory>
#include <string>

#include "backup/jsondata/input_file.h"
#include "backup/jsondata/samples.h"
#include "backup/utils/file_identity.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// Dataset is the input of an import, opened: the one file of a JSON "lines"
// or "list" dataset or of a CSV dataset, or a sample set (its listing, with
// the zip archive held open). A run opens it before it creates, truncates or
// appends to any file, so that an input it cannot open leaves every file as
// it was; the source then reads what was opened, never the address again.
// What was opened (the descriptor's identity) stands for the input in the
// check that no output of the run is one of its inputs, however the address
// spelled it. Made on the run's main thread, then handed to the source, which
// takes what it reads out of it on the plan's thread.
class Dataset {
 public:
  // Opens the file at the dataset address `uri` (DatasetPath) for reading; a
  // FIFO's opening waits for its writer. A folder opens, but holds nothing
  // to read as a file: it is refused with the error its first read would give.
  static utils::Result<std::unique_ptr<Dataset>> OpenFile(const std::string& uri);
  // Opens and lists the sample set at `path` (OpenSamplesReader).
  static utils::Result<std::unique_ptr<Dataset>> OpenSampleSet(const std::string& path);

  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  // The path that was opened: the file's (the address less its scheme), the
  // sample set's.
  const std::string& path() const { return path_; }
  // What was opened: the file, the archive or the folder.
  const utils::FileIdentity& identity() const { return identity_; }
  // The sample set's listing; nullptr for a file, and once taken.
  const SamplesReader* samples() const { return samples_.get(); }

  // The open file, for its one reader: nullptr for a sample set, and once
  // taken.
  std::unique_ptr<InputFile> TakeFile() { return std::move(file_); }
  // The sample set's listing, for its importer: nullptr for a file, and once
  // taken.
  std::shared_ptr<SamplesReader> TakeSamples() { return std::move(samples_); }
  // The sample set's listing, shared with whoever needs it for the rest of
  // the run; nullptr for a file, and once taken.
  std::shared_ptr<const SamplesReader> SharedSamples() const { return samples_; }

 private:
  Dataset(std::string path, utils::FileIdentity identity)
      : path_(std::move(path)), identity_(identity) {}

  std::string path_;
  utils::FileIdentity identity_;
  std::unique_ptr<InputFile> file_;
  std::shared_ptr<SamplesReader> samples_;
};

}  // namespace backup::jsondata
