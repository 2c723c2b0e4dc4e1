#include "nvkitcore/status_codes.h"

namespace nvkitcore {

std::string_view GetMemdErrorDesc(StatusCode code) {
  switch (code) {
    case kStatusSuccess:
      return "success";
#define NVKITCORE_STATUS_DESC(value, name, text) \
  case value:                                    \
    return text;
      NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_DESC)
#undef NVKITCORE_STATUS_DESC
    default:
      return {};
  }
}

}  // namespace nvkitcore
