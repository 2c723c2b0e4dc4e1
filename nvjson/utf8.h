#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvjson {

// UTF-8 and string-escape rules shared by the reader and the encoder. Stateless.

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there
// do not start one (a stray continuation byte, an overlong form, a surrogate, a
// truncated sequence). `end` bounds the read.
size_t ValidUtf8Sequence(const char* p, const char* end);

// Appends the text of a JSON string given by its raw bytes between the quotes (already
// scanned as valid JSON): escapes are decoded, a lone or mismatched surrogate escape
// becomes U+FFFD, and so does every byte that does not start a well-formed UTF-8
// sequence.
void AppendUnquoted(std::string* out, const char* begin, const char* end);

// AppendUnquoted for text that must not be altered silently (a document key): what is
// not text stays as it was, each byte that starts no well-formed sequence as itself
// and a lone or mismatched surrogate escape as its three-byte form, so the result is
// valid UTF-8 exactly when the JSON string held text and nothing else.
void AppendUnquotedKeepingInvalid(std::string* out, const char* begin, const char* end);

// Whether `s` is well-formed UTF-8 throughout (no overlong forms, no surrogates, no
// truncated sequences).
bool IsValidUtf8(std::string_view s);

// Appends `s` as a quoted JSON string the way the platform encoder writes it: '"' and
// '\' escaped, \b \f \n \r \t for those controls, \u00XX for the other controls, and
// with `escape_html` \u003c, \u003e, \u0026 for '<', '>', '&'; U+2028 and U+2029 as
// \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = true);

}  // namespace nvjson
