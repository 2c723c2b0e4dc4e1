#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvjson {

// Reader walks JSON text that has already been validated, one value at a time; the
// record decoder drives it. It never checks syntax again, so it must only be given
// text that Validate accepted. Owned by one caller.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value (after whitespace): '{', '[', '"', 't', 'f', 'n',
  // '-' or a digit; 0 at the end.
  char Peek();
  // Skips the next value; returns its exact bytes.
  std::string_view Skip();
  // Reads the next value, a string, into `out` (decoded, invalid text as U+FFFD).
  void ReadString(std::string* out);
  // Consumes `c` (after whitespace), which the caller knows is there.
  void Expect(char c);
  // After a member or element: true when another follows (consumes the ','), false at
  // the closing bracket (consumes it).
  bool Next();
  // Right after an opening bracket: true when the container is empty (consumes the
  // closing bracket).
  bool EmptyContainer(char close);

  // The name of the kind of the next value as messages write it: "string", "number",
  // "bool", "array", "object", "null".
  const char* PeekKindName();

 private:
  void SkipSpace();
  const char* p_;
  const char* end_;
};

}  // namespace nvjson
