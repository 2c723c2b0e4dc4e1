/*
 * Implements plain and wrapping error bodies, and Error::Is, which walks the cause chain comparing
 * shared bodies.
 */
#include "backup/utils/error.h"

namespace backup::utils {
namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

bool Error::Is(const Error& target) const {
  // Stops at an empty Error or a body without a cause, comparing body pointers, not text.
  for (const Error* e = this; e && e->object_; e = e->object_->Cause()) {
    if (e->object_ == target.object_) return true;
  }
  // Reached when nothing in the chain matched; two empty Errors still count as equal.
  return !object_ && !target.object_;
}

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  return MakeError<WrappedError>(std::move(text), std::move(cause));
}

}  // namespace backup::utils
