#pragma once
#include <string>

#include "backup/utils/error.h"

namespace backup::jsondata {

// "Errors occurred while writting export data to disk, see logs for details":
// what a file writer reports after a failed write. A single instance.
const utils::Error& DiskWriteError();

// OutputWriteError is a failed write to an output file (the export's file, the
// errors file): DiskWriteError()'s text followed by what failed, as in
// "Errors occurred while writting export data to disk, see logs for details:
// write /dev/full: no space left on device". Is(DiskWriteError()) holds.
// Immutable; any thread may read it.
class OutputWriteError final : public utils::ErrorObject {
 public:
  // `path` names the file as the user gave it; `failure` is the write's own
  // error, which names the operation, the path and the system's reason.
  OutputWriteError(std::string path, utils::Error failure)
      : path_(std::move(path)), failure_(std::move(failure)) {}

  std::string Message() const override;
  const utils::Error* Cause() const override { return &DiskWriteError(); }

  const std::string& path() const { return path_; }
  const utils::Error& failure() const { return failure_; }

 private:
  std::string path_;
  utils::Error failure_;
};

}  // namespace backup::jsondata
