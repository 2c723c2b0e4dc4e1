#pragma once

#include <string>

#include "backup/utils/error.h"

namespace backup::plan {

// Typed bodies of the two well-known errors of the package, so callers may also
// recognise them with Error::As<T>().
class TransferErrorType final : public utils::ErrorObject {
 public:
  std::string Message() const override;
};
class SinkClosedErrorType final : public utils::ErrorObject {
 public:
  std::string Message() const override;
};

// What a source returns from Data when some documents failed and each failure was
// logged. A single instance: compare with == or Is().
const utils::Error& TransferError();

// What closed data callbacks answer. A single instance.
const utils::Error& SinkClosedError();

}  // namespace backup::plan
