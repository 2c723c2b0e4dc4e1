#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace nvjson {

using backup::utils::Error;
using backup::utils::Result;

// Parser decodes JSON text into a Value the way the platform reader decodes into its
// generic form: numbers as doubles (the literal kept), a repeated object member keeps
// its last value, invalid UTF-8 and lone surrogate escapes become U+FFFD. A number
// beyond the double range fails with a TypeError. Nesting is bounded only by memory.
// A Parser keeps its scratch buffers between calls, so reusing one avoids allocating
// per token. One Parser per thread; the free functions use a per-thread one.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Decodes `text`, which must hold exactly one value (whitespace around it allowed).
  Error Parse(std::string_view text, Value* out);

 private:
  struct Builder;
  Builder* builder_;
};

Result<Value> Parse(std::string_view text);
Error Parse(std::string_view text, Value* out);

// Decodes `text` that must be a JSON object. Null decodes as an absent object: `out`
// is left empty and *is_null set. Another kind fails with a TypeError naming it
// ("json: cannot unmarshal array into value of type object").
Error ParseObject(std::string_view text, Object* out, bool* is_null = nullptr);

}  // namespace nvjson
