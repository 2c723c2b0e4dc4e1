/*
 * Builds the tool's errors. KvError text depends on which of its parts are set. Table macros give
 * each status, stream-end reason and client error one shared Error, created once and never freed.
 * FindMemdError and StreamEndStatusError map codes to those shared errors, and ErrorCause replaces
 * a reference-form KvError with the shared error for its code. RetryClassOf sorts errors by retry
 * class, and all shared errors are built before main.
 */
#include "nvkitcore/errors.h"

#include <fmt/format.h>

namespace nvkitcore {

using backup::utils::MakeError;
using backup::utils::NewError;

// Example: description "d", name "n", context "c" and ref "r" give "d (n, context: c, ref: r)".
std::string KvError::Message() const {
  if (!context_.empty() && !ref_.empty()) {
    return fmt::format("{} ({}, context: {}, ref: {})", description_, name_, context_, ref_);
  }
  if (!context_.empty()) return fmt::format("{} ({}, context: {})", description_, name_, context_);
  if (!ref_.empty()) return fmt::format("{} ({}, ref: {})", description_, name_, ref_);
  if (!name_.empty() && !description_.empty()) return fmt::format("{} ({})", description_, name_);
  if (!description_.empty()) return description_;
  // When the description is empty, only the code is shown, whatever the name holds.
  return fmt::format("an unknown error occurred ({})", code_);
}

bool KvError::Temporary() const { return GetStatusRetryClass(code_) == RetryClass::kTemporary; }

Error NewKvError(StatusCode code, std::string name, std::string description, std::string context,
                 std::string ref) {
  return MakeError<KvError>(code, std::move(name), std::move(description), std::move(context),
                            std::move(ref));
}

Error NewKvErrorCopy(StatusCode code, std::string name, std::string description) {
  return MakeError<KvError>(code, std::move(name), std::move(description), std::string(),
                            std::string(), KvError::Form::kCopy);
}

// With an empty name, Message then returns the description alone.
Error NewSimpleError(StatusCode code) {
  return NewKvError(code, std::string(), std::string(GetMemdErrorDesc(code)));
}

// Creating the Error with new and never freeing it keeps each returned reference valid, even while
// other statics are being destroyed.
#define NVKITCORE_DEFINE_STATUS_ERROR(code, name, retry, text)  \
  const Error& Err##name() {                                    \
    static const Error& err = *new Error(NewSimpleError(code)); \
    return err;                                                 \
  }
NVKITCORE_STATUS_TABLE(NVKITCORE_DEFINE_STATUS_ERROR)
#undef NVKITCORE_DEFINE_STATUS_ERROR

MemdErrorLookup FindMemdError(StatusCode code) {
  switch (code) {
    case kStatusSuccess:
      // Success is found but has no error: found is true and the Error is empty.
      return {true, Error()};
#define NVKITCORE_FIND_STATUS_ERROR(value, name, retry, text) \
  case value:                                                 \
    return {true, Err##name()};
      NVKITCORE_STATUS_TABLE(NVKITCORE_FIND_STATUS_ERROR)
#undef NVKITCORE_FIND_STATUS_ERROR
    default:
      // Codes outside the table report found false.
      return {false, Error()};
  }
}

Error ErrorCause(const Error& err) {
  // Only the error itself counts, not what it wraps: a wrapped KvError keeps its wrapper.
  const auto* kv = dynamic_cast<const KvError*>(err.object());
  // Copy-form errors and other kinds of errors are returned unchanged.
  if (kv == nullptr || kv->form() != KvError::Form::kReference) return err;
  MemdErrorLookup found = FindMemdError(kv->Code());
  if (found.found) return found.error;
  // A code not in the table gets a new simple error, so it is not shared.
  return NewSimpleError(kv->Code());
}

const Error& ErrTimeout() {
  static const Error& err = *new Error(MakeError<TimeoutError>());
  return err;
}
const Error& ErrNetwork() {
  static const Error& err = *new Error(MakeError<NetworkError>());
  return err;
}
const Error& ErrOverload() {
  static const Error& err = *new Error(MakeError<OverloadError>());
  return err;
}
const Error& ErrShutdown() {
  static const Error& err = *new Error(MakeError<ShutdownError>());
  return err;
}

std::string StreamEndError::Message() const {
  switch (code_) {
    case 0:
      return "success";
#define NVKITCORE_STREAM_END_TEXT(code, name, text) \
  case code:                                        \
    return text;
      NVKITCORE_STREAM_END_TABLE(NVKITCORE_STREAM_END_TEXT)
#undef NVKITCORE_STREAM_END_TEXT
    default:
      // Codes outside the table still get a message that shows the number.
      return fmt::format("stream closed for unknown reason ({})", code_);
  }
}

#define NVKITCORE_DEFINE_STREAM_END_ERROR(code, name, text)                \
  const Error& ErrStream##name() {                                         \
    static const Error& err = *new Error(MakeError<StreamEndError>(code)); \
    return err;                                                            \
  }
NVKITCORE_STREAM_END_TABLE(NVKITCORE_DEFINE_STREAM_END_ERROR)
#undef NVKITCORE_DEFINE_STREAM_END_ERROR

Error StreamEndStatusError(StreamEndStatus status) {
  switch (status) {
    case 0:
      return {};
#define NVKITCORE_FIND_STREAM_END_ERROR(code, name, text) \
  case code:                                              \
    return ErrStream##name();
      NVKITCORE_STREAM_END_TABLE(NVKITCORE_FIND_STREAM_END_ERROR)
#undef NVKITCORE_FIND_STREAM_END_ERROR
    default:
      // An unknown status gets a new StreamEndError, so it is not shared.
      return MakeError<StreamEndError>(status);
  }
}

RetryClass RetryClassOf(const Error& err) {
  // An empty error means nothing to retry.
  if (!err) return RetryClass::kFinal;
  if (const auto* kv = err.As<KvError>()) return GetStatusRetryClass(kv->Code());
  // A KvError takes its class from its status code; otherwise network errors may be retried, and
  // overload and timeout wait for load to fall.
  if (err.Is(ErrNetwork())) return RetryClass::kTemporary;
  if (err.Is(ErrOverload()) || err.Is(ErrTimeout())) return RetryClass::kOverload;
  return RetryClass::kFinal;
}

std::string MultiError::Message() const {
  std::string text;
  // Messages are joined with ", "; an empty list gives "".
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += ", ";
    text += errors_[i].Message();
  }
  return text;
}

Error NewMultiError(std::vector<Error> errors) { return MakeError<MultiError>(std::move(errors)); }

// Example: length 300 and kMaxLength 250 give "key of 300 bytes is longer than the 250 bytes a
// request can carry".
std::string KeyTooLongError::Message() const {
  return "key of " + std::to_string(length_) + " bytes is longer than the " +
         std::to_string(kMaxLength) + " bytes a request can carry";
}

#define NVKITCORE_DEFINE_CLIENT_ERROR(name, text)         \
  const Error& Err##name() {                              \
    static const Error& err = *new Error(NewError(text)); \
    return err;                                           \
  }
NVKITCORE_CLIENT_ERROR_TABLE(NVKITCORE_DEFINE_CLIENT_ERROR)
#undef NVKITCORE_DEFINE_CLIENT_ERROR

namespace {
// Every value exists before main runs, so the first failure on a hot path does not
// pay for building it and identities never depend on which thread asked first.
[[maybe_unused]] const bool kErrorsCreated = [] {
// Each table entry expands into a call to its accessor, which creates its static here.
#define NVKITCORE_TOUCH_STATUS_ERROR(code, name, retry, text) Err##name();
  NVKITCORE_STATUS_TABLE(NVKITCORE_TOUCH_STATUS_ERROR)
#undef NVKITCORE_TOUCH_STATUS_ERROR
  ErrTimeout();
  ErrNetwork();
  ErrOverload();
  ErrShutdown();
#define NVKITCORE_TOUCH_STREAM_END_ERROR(code, name, text) ErrStream##name();
  NVKITCORE_STREAM_END_TABLE(NVKITCORE_TOUCH_STREAM_END_ERROR)
#undef NVKITCORE_TOUCH_STREAM_END_ERROR
#define NVKITCORE_TOUCH_CLIENT_ERROR(name, text) Err##name();
  NVKITCORE_CLIENT_ERROR_TABLE(NVKITCORE_TOUCH_CLIENT_ERROR)
#undef NVKITCORE_TOUCH_CLIENT_ERROR
  return true;
}();
}  // namespace

}  // namespace nvkitcore
