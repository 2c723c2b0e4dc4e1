#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace backup::utils::keygen {

// One part of a key expression. Next may be called from any number of threads at
// once: parts keep no state except the counter's atomic value.
class Part {
 public:
  virtual ~Part() = default;
  // Appends the part's text for `doc` to `key`, or returns why it cannot.
  virtual Error Next(const nvjson::Object& doc, std::string* key) const = 0;
};

// A literal run of the expression, escapes already resolved.
class TextPart final : public Part {
 public:
  explicit TextPart(std::string value) : value_(std::move(value)) {}
  Error Next(const nvjson::Object& doc, std::string* key) const override;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// "%name%": the document's top-level field `name` as text.
class FieldPart final : public Part {
 public:
  explicit FieldPart(std::string name) : name_(std::move(name)) {}
  Error Next(const nvjson::Object& doc, std::string* key) const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// "#MONO_INCR#" / "#MONO_INCR[n]#": a counter shared by every thread, incremented
// atomically before each use.
class MonoIncrPart final : public Part {
 public:
  explicit MonoIncrPart(uint64_t start) : value_(start) {}
  Error Next(const nvjson::Object& doc, std::string* key) const override;

 private:
  mutable std::atomic<uint64_t> value_;
};

// "#UUID#": a fresh random version-4 UUID.
class UuidPart final : public Part {
 public:
  Error Next(const nvjson::Object& doc, std::string* key) const override;
};

// The text a field value becomes in a key: strings as they are, booleans as
// "true"/"false", numbers in plain decimal (integers beyond 2^53 keep their digits).
// Null, objects, arrays and strings that are not valid UTF-8 fail with a KeyGenError.
Error AppendFieldText(const std::string& name, const nvjson::Value* value, std::string* key);

}  // namespace backup::utils::keygen
