#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"
#include "nvjson/value.h"

namespace nvjson {

using backup::utils::Error;

// ParseObject for a caller that reads only the named top-level members, and those as
// scalars (a document key made of fields), or only checks the text (no names), so that
// no document, however deeply nested, costs more than a scan:
// - the whole text is checked exactly as ParseObject checks it: the same texts fail
//   with the same errors, and a value that is not an object fails with the TypeError
//   naming its kind;
// - a named member holding a string keeps its text as written: escapes are decoded but
//   nothing is replaced by U+FFFD (see AppendUnquotedKeepingInvalid), so a string that
//   was not text is not valid UTF-8 here either;
// - a named member holding an array or an object is kept as an empty one of that
//   kind: its kind is all the caller learns, and nothing of its content is built;
// - members not named in `fields` (compared after unescaping) are not kept; a repeated
//   member keeps its last value in the place of its first.
// Null decodes as an absent object: `out` is left empty and *is_null set. Stateless;
// any thread.
Error ParseObjectScalarFields(std::string_view text, const std::vector<std::string>& fields,
                              Object* out, bool* is_null = nullptr);

}  // namespace nvjson
