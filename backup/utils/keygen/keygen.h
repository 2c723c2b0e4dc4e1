#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/keygen/errors.h"
#include "backup/utils/keygen/parts.h"
#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace backup::utils::keygen {

// The longest key a cluster stores, in bytes.
inline constexpr size_t kMaxKeyLength = 250;

// A KeyGenError naming the length of a key longer than kMaxKeyLength; no error
// otherwise. Every key a document is written under passes this check.
Error CheckKeyLength(std::string_view key);

// KeyGenerator makes document keys from a parsed key expression: literal text,
// "%field%" values, "#MONO_INCR#" counters and "#UUID#" values, joined in order.
// One generator serves every loader thread of a run: it is read-only after parsing
// except for the counters, which are atomic. Share it through the shared_ptr that
// CreateKeyGenerator returns.
class KeyGenerator {
 public:
  explicit KeyGenerator(std::vector<std::unique_ptr<Part>> parts) : parts_(std::move(parts)) {}

  // The key for `doc` (its top-level fields by name). The first part that fails
  // ends the call with its error; an empty key, or one longer than kMaxKeyLength,
  // fails with a KeyGenError.
  Result<std::string> Next(const nvjson::Object& doc) const;

  const std::vector<std::unique_ptr<Part>>& parts() const { return parts_; }

 private:
  std::vector<std::unique_ptr<Part>> parts_;
};

// Parses `keyExpr` once. An empty expression fails with KeyGenEmptyExprError, a
// malformed one with KeyGenExpressionError (byte offset and reason).
Result<std::shared_ptr<KeyGenerator>> CreateKeyGenerator(std::string_view keyExpr);

}  // namespace backup::utils::keygen
