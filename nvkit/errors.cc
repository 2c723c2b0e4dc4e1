/*
 * Defines the accessor for every row of NVKIT_ERROR_TABLE, plus the maker of ClientError values.
 */
#include "nvkit/errors.h"

namespace nvkit {

using backup::utils::MakeError;
using backup::utils::NewError;

// Each accessor builds its error on first call into a heap object that is never destroyed, so
// every call returns the same object and identity comparisons hold even during exit.
#define NVKIT_DEFINE_ERROR(name, text)                    \
  const Error& Err##name() {                              \
    static const Error& err = *new Error(NewError(text)); \
    return err;                                           \
  }
NVKIT_ERROR_TABLE(NVKIT_DEFINE_ERROR)
#undef NVKIT_DEFINE_ERROR

Error NewClientError(std::string message) { return MakeError<ClientError>(std::move(message)); }

}  // namespace nvkit
