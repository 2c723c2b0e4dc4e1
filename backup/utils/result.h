#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "backup/utils/error.h"

namespace backup::utils {

// Result<T> holds either a value or an Error, never both. Whether it holds a
// value is ok(): it has no bool conversion, whose sense would be the opposite of
// Error's (an Error is true when it is a failure).
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                       // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }

  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace backup::utils
