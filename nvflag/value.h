#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/utils/error.h"

namespace nvflag {

using backup::utils::Error;

// Where a flag's parsed value goes. Each kind is bound to one variable of the
// program, which must outlive it; binding stores the default into the variable
// at once. Used on the parsing thread only.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores it into the bound variable.
  virtual Error Set(const std::string& text) = 0;
  // The stored value as text.
  virtual std::string String() const = 0;
};

// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False; anything else stores
// false and fails.
std::unique_ptr<Value> NewBoolValue(bool* target, bool def);
// Optionally signed; "0x"/"0X" hexadecimal, a leading "0" octal, else decimal.
// Malformed text stores 0, an out-of-range number the nearest limit.
std::unique_ptr<Value> NewIntValue(int64_t* target, int64_t def);
// As NewIntValue without a sign.
std::unique_ptr<Value> NewUint64Value(uint64_t* target, uint64_t def);
// One byte, or one of the escapes \n, \r, \t.
std::unique_ptr<Value> NewRuneValue(int32_t* target, int32_t def);
std::unique_ptr<Value> NewStringValue(std::string* target, std::string def);

// The number parsers behind the integer kinds, with the platform's error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax", "... value out of range").
struct ParsedInt {
  int64_t value = 0;
  Error error;
};
struct ParsedUint {
  uint64_t value = 0;
  Error error;
};
ParsedInt ParseInt(const std::string& text);
ParsedUint ParseUint(const std::string& text);

}  // namespace nvflag
