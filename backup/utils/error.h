#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace backup::utils {

// ErrorObject is the immutable body of an error. Its text is built on demand, so
// typed errors keep their fields and format them only when someone asks.
// Subclasses must be immutable: one object is shared by every copy of its Error
// and may be read from any thread.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Message() const = 0;
  // The error this one wraps, or an empty Error.
  virtual const class Error* Cause() const { return nullptr; }
};

// Error is a value: empty means success. Copies share one ErrorObject, and two
// Errors are "the same error" only when they share it, which is how well-known
// errors (declared once with NewError) are recognised. A well-known error is made
// once and never destroyed (`static const Error& e = *new Error(...)`): a thread
// still ending while the process exits may name it after static objects are gone. Typed errors are
// recognised with As<T>(). Safe to copy and read from any thread.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // True when this holds an error.
  explicit operator bool() const { return object_ != nullptr; }
  bool ok() const { return object_ == nullptr; }

  // The error's text; empty for success.
  std::string Message() const { return object_ ? object_->Message() : std::string(); }

  // Identity: this error or one it wraps is `target`.
  bool Is(const Error& target) const;

  // The first error in the chain of causes whose body is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e && e->object_; e = e->object_->Cause()) {
      if (auto* t = dynamic_cast<const T*>(e->object_.get())) return t;
    }
    return nullptr;
  }

  const ErrorObject* object() const { return object_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// A plain error with a fixed text. Each call makes a new identity, so well-known
// errors are made once and kept (for example as a function-local static).
Error NewError(std::string text);

// An error whose text is `text` and whose cause is `cause`; Is() and As() see
// through it to the cause.
Error WrapError(std::string text, Error cause);

// Makes a typed error: MakeError<HttpError>(fields...).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorObject, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace backup::utils
