/*
 * Builds the messages of the two errors a reader returns for an oversized record or for one whose
 * end never comes.
 */
#include "backup/jsondata/document_limit.h"

#include <fmt/format.h>

namespace backup::jsondata {

std::string RecordTooLargeError::Message() const {
  // A partial record's full length is unknown, so the message gives only the limit and leaves out
  // size_.
  if (partial_) {
    return fmt::format("{} is too large to be a document: more than the limit of {} bytes", record_,
                       limit_);
  }
  return fmt::format("{} is too large to be a document: {} bytes, the limit is {} bytes", record_,
                     size_, limit_);
}

std::string RecordWithoutEndError::Message() const {
  return fmt::format("{} has no end within {} bytes; the input is not read further", record_,
                     read_);
}

}  // namespace backup::jsondata
