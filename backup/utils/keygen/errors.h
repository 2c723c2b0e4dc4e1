#pragma once

#include <cstdint>
#include <string>

#include "backup/utils/error.h"

namespace backup::utils::keygen {

// A malformed key expression: `index` is the byte offset (from 0) where parsing
// stopped, `reason` what was wrong there.
class KeyGenExpressionError final : public ErrorObject {
 public:
  KeyGenExpressionError(int64_t index, std::string reason)
      : index_(index), reason_(std::move(reason)) {}
  std::string Message() const override;
  int64_t index() const { return index_; }
  const std::string& reason() const { return reason_; }

 private:
  int64_t index_;
  std::string reason_;
};

// The key expression is empty.
class KeyGenEmptyExprError final : public ErrorObject {
 public:
  std::string Message() const override;
};

// A key could not be made for one document.
class KeyGenError final : public ErrorObject {
 public:
  explicit KeyGenError(std::string reason) : reason_(std::move(reason)) {}
  std::string Message() const override;
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace backup::utils::keygen
