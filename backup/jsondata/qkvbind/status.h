#pragma once
#include <string>

#include "backup/utils/error.h"

namespace backup::jsondata::qkvbind {

// The storage engine's signed status codes (0 is success) and their texts.
std::string StatusText(int status);

// QkvError carries one engine status; its text is the status table's entry, or
// "unknown quarrykv error: %d" for a status the table does not know. Immutable.
class QkvError : public utils::ErrorObject {
 public:
  explicit QkvError(int status) : status_(status) {}
  int status() const { return status_; }
  std::string Message() const override { return StatusText(status_); }

 private:
  int status_;
};

utils::Error MakeQkvError(int status);

// "pool already closed": kept for the engine's pools; nothing in these tools returns it.
const utils::Error& PoolClosed();

}  // namespace backup::jsondata::qkvbind
