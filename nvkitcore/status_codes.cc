/*
 * Maps a status code to its description and retry class by expanding the shared status table into
 * switch cases, one per row, so both functions agree with the constants; codes without a row fall
 * to the default.
 */
#include "nvkitcore/status_codes.h"

namespace nvkitcore {

std::string_view GetMemdErrorDesc(StatusCode code) {
  switch (code) {
    case kStatusSuccess:
      return "success";
#define NVKITCORE_STATUS_DESC(value, name, retry, text) \
  case value:                                           \
    return text;
      NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_DESC)
#undef NVKITCORE_STATUS_DESC
    default:
      return {};
  }
}

RetryClass GetStatusRetryClass(StatusCode code) {
  switch (code) {
#define NVKITCORE_STATUS_RETRY(value, name, retry, text) \
  case value:                                            \
    return RetryClass::retry;
    NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_RETRY)
#undef NVKITCORE_STATUS_RETRY
    default:
      // Success (0) lands here too, since the table has no row for it, so it is reported as
      // kFinal.
      return RetryClass::kFinal;
  }
}

}  // namespace nvkitcore
