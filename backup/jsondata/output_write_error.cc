/*
 * Builds the single shared disk-write error and prefixes its text to each OutputWriteError's
 * failure.
 */
#include "backup/jsondata/output_write_error.h"

namespace backup::jsondata {

const utils::Error& DiskWriteError() {
  static const utils::Error& error = *new utils::Error(
      utils::NewError("Errors occurred while writting export data to disk, see logs for details"));
  return error;
}

std::string OutputWriteError::Message() const {
  return DiskWriteError().Message() + ": " + failure_.Message();
}

}  // namespace backup::jsondata
