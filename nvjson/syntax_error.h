#pragma once

#include <cstddef>
#include <string>

#include "backup/utils/error.h"

namespace nvjson {

using backup::utils::Error;

// SyntaxError is the error of text that is not JSON. `offset` counts the bytes read
// up to and including the offending one, the way the platform reader reports it.
class SyntaxError final : public backup::utils::ErrorObject {
 public:
  SyntaxError(std::string message, size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  size_t offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// TypeError is the error of a JSON value that does not fit where it is decoded, for
// example "json: cannot unmarshal string into field quota.rawRAM of type int64".
class TypeError final : public backup::utils::ErrorObject {
 public:
  TypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  std::string Message() const override;
  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_;  // what was found: "string", "number 1.5", "object", ...
  std::string type_;   // what was wanted: "int64", "bool", ...
  std::string field_;  // dotted path of the member, empty at the top
};

// UnsupportedValueError: a number that JSON cannot hold (NaN or an infinity).
class UnsupportedValueError final : public backup::utils::ErrorObject {
 public:
  explicit UnsupportedValueError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return "json: unsupported value: " + text_; }

 private:
  std::string text_;
};

// The single error of a byte source that has nothing left before a value starts.
const Error& ErrEndOfInput();
// The single error of input that ends inside a value.
const Error& ErrUnexpectedEnd();

// The single error of a value longer than a stream decoder's limit (not held, passed over).
const Error& ErrValueTooLarge();
// The single error of a value whose end a stream decoder did not find within its skip bound.
const Error& ErrValueWithoutEnd();

Error MakeSyntaxError(std::string message, size_t offset);

// How the platform reader quotes an offending byte in its messages: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

}  // namespace nvjson
