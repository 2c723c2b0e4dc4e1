#pragma once

#include <string>
#include <string_view>

#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace nvjson {

using backup::utils::Error;
using backup::utils::Result;

struct EncodeOptions {
  // "<", ">", "&" in strings as \u003c, \u003e, \u0026 (the platform encoder's default).
  bool escape_html = true;
  // Numbers that came from text are written as their literal, digit for digit (the
  // REST reads that pass definitions through). Otherwise a number is written as the
  // shortest text of its double, except integer literals beyond 2^53, which always
  // keep their digits so that distinct ids stay distinct.
  bool keep_number_text = false;
};

// Appends `value` as compact JSON: object members in ascending byte order of their
// names at every level, no whitespace, strings escaped as AppendQuoted does, numbers
// in the platform layout (1e-7, 0.000001, 100000000000000000000, 1e+21). A NaN or an
// infinite number fails with UnsupportedValueError and leaves `out` unchanged. Nesting
// is bounded only by memory. Safe from any thread.
Error Encode(const Value& value, std::string* out, const EncodeOptions& options = {});
Result<std::string> Encode(const Value& value, const EncodeOptions& options = {});

// Appends a number as the encoder writes it (big integer literals keep their digits);
// false for NaN and infinities.
bool AppendNumber(std::string* out, const Number& number, bool keep_text = false);

// The number as plain decimal text without an exponent (12, 12.5, 1e21 as a 1 and 21
// zeros), the digits of an integer literal beyond 2^53 kept: the form of a number that
// becomes part of a key or of a text field.
std::string NumberToPlainText(const Number& number);

}  // namespace nvjson
