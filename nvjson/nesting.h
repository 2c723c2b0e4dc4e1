#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace nvjson {

using backup::utils::Error;

// NestingError: JSON text whose arrays and objects nest deeper than its reader allows.
class NestingError final : public backup::utils::ErrorObject {
 public:
  NestingError(size_t max_depth, size_t offset) : max_depth_(max_depth), offset_(offset) {}
  std::string Message() const override;
  size_t max_depth() const { return max_depth_; }
  // The bytes read up to and including the bracket that opened one level too many.
  size_t offset() const { return offset_; }

 private:
  size_t max_depth_;
  size_t offset_;
};

// Checks `text` as Validate does (the same SyntaxError for text that is not JSON) and
// refuses with a NestingError an array or object that opens more than `max_depth`
// levels deep (a top-level one is level 1). Nothing is built, and the scan stops at
// the first level too deep, so a caller can bound what decoding the text will cost
// before it decodes it. Stateless; any thread.
Error ValidateNesting(std::string_view text, size_t max_depth);

}  // namespace nvjson
