#include "nvjson/nesting.h"

#include "nvjson/scan_engine.h"
#include "nvjson/scanner.h"

namespace nvjson {
namespace {

using internal::ScanStatus;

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
  internal::ScanEngine engine;
  size_t pos = 0;
  ScanStatus status = engine.Run(text.data(), pos, text.size(), true, handler);
  if (status == ScanStatus::kError && engine.error().code == internal::ScanErrorCode::kHandler) {
    return backup::utils::MakeError<NestingError>(max_depth, engine.error().offset + 1);
  }
  if (status == ScanStatus::kDone) {
    while (pos < text.size() && internal::IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == text.size()) return Error();
  }
  // Within the bound: whatever else is wrong with the text is the validator's to say.
  return Validate(text);
}

}  // namespace nvjson
