#include "nvjson/nesting.h"

#include "nvjson/scan_engine.h"
#include "nvjson/scan_text.h"

namespace nvjson {
namespace {

// Counts the open arrays and objects; refuses the one that opens a level too deep.
struct DepthHandler : internal::NoopHandler {
  bool BeginObject() { return ++depth <= max_depth; }
  bool EndObject() {
    --depth;
    return true;
  }
  bool BeginArray() { return ++depth <= max_depth; }
  bool EndArray() {
    --depth;
    return true;
  }

  size_t depth = 0;
  size_t max_depth = 0;
};

}  // namespace

std::string NestingError::Message() const {
  return "json: nested deeper than " + std::to_string(max_depth_) + " levels (offset " +
         std::to_string(offset_) + ")";
}

Error ValidateNesting(std::string_view text, size_t max_depth) {
  DepthHandler handler;
  handler.max_depth = max_depth;
  internal::ScanError error;
  if (internal::ScanWhole(text, handler, &error)) return Error();
  // The scan stops at the first level too deep, whatever follows it.
  if (error.code == internal::ScanErrorCode::kHandler) {
    return backup::utils::MakeError<NestingError>(max_depth, error.offset + 1);
  }
  return internal::SyntaxErrorOf(error);
}

}  // namespace nvjson
