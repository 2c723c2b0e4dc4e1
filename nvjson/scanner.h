#pragma once

#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace nvjson {

using backup::utils::Error;

// Validation and compaction of JSON text held in memory. Nesting depth is bounded only
// by memory: nothing here recurses. Stateless functions, safe from any thread.

// True when `text` is exactly one JSON value, with optional whitespace around it.
bool Valid(std::string_view text);

// Like Valid, with the reader's SyntaxError ("invalid character 'x' after object key",
// "unexpected end of JSON input", ...) when the text is not JSON.
Error Validate(std::string_view text);

// Appends `text` to `out` with every whitespace byte outside strings removed and every
// other byte unchanged. With `escape_html`, "<", ">" and "&" and the characters U+2028
// and U+2029 inside strings are written as \u003c, \u003e, \u0026, \u2028, \u2029 (the
// form that encoding raw values uses). Invalid text leaves `out` unchanged and returns
// the SyntaxError.
Error Compact(std::string_view text, std::string* out, bool escape_html = false);

// Compact for a document that must be an object, in one pass and within the text's own
// buffer: refuses exactly the texts ParseObject refuses (not JSON, a number beyond the
// double range, a kind other than object or null), with its errors; `*text` then holds
// unspecified bytes. Null is accepted and compacted to "null" with *is_null set. Nothing
// is decoded or built, and a text without whitespace to drop is not copied.
Error CompactObjectInPlace(std::string* text, bool* is_null);

}  // namespace nvjson
