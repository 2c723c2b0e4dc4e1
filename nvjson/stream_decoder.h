#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"
#include "nvjson/byte_source.h"
#include "nvjson/scan_engine.h"
#include "nvjson/value.h"

namespace nvjson {

using backup::utils::Error;
using backup::utils::Result;

// StreamDecoder reads JSON from a ByteSource of any size in chunks and hands out
// tokens or whole values; a whole value comes out as its exact source bytes. Memory
// is bounded by the largest value read whole (plus one chunk). It follows the
// platform's streaming reader:
// - NextToken reads one token: "[", "]", "{", "}", an object member name, or a scalar
//   value. Brackets must balance and sit where JSON allows them.
// - More tells whether the current array or object has another element: false at
//   "]", "}", the end of the input or a read error.
// - NextValue/Decode read one whole value, allowed only where JSON allows a value: at
//   the top level (a sequence of top-level values is read one by one), as an array
//   element, or as a member value after its name was read with NextToken. Right after
//   "{" a member name is expected and decoding fails ("not at beginning of value").
// - At the end of the input before a value starts: ErrEndOfInput(); inside a value:
//   ErrUnexpectedEnd(). Syntax errors are SyntaxErrors and stick.
// - With LimitValueSize, a value longer than the limit is never held: NextValue and
//   Decode pass over it without checking it and report ErrValueTooLarge() (its length
//   in SkippedValueSize()); the next call goes on after it. A value whose end does not
//   come within the skip bound ends the input with ErrValueWithoutEnd(), which sticks.
// Used by one thread at a time; the source must outlive the decoder.
class StreamDecoder {
 public:
  struct Token {
    enum class Kind : uint8_t { kDelim, kName, kValue };
    Kind kind = Kind::kValue;
    char delim = 0;    // kDelim: '[', ']', '{' or '}'
    std::string name;  // kName: the decoded member name
    Value value;       // kValue: the decoded scalar
  };

  explicit StreamDecoder(ByteSource* source, size_t chunk_size = 64 * 1024);

  Result<Token> NextToken();
  bool More();
  // The next value's exact bytes (no surrounding whitespace); valid until the next
  // call on this decoder.
  Result<std::string_view> NextValue();
  // Like NextValue, but an object, array or string is found by its brackets and
  // quotes alone, without checking what lies between them: for a caller that checks
  // each value itself, later or elsewhere. Where the input is JSON both give the same
  // bytes; where a value is not, this one still gives the bytes up to its structural
  // end, which no check passes, or the error at the end of the input. Scalars are
  // checked as by NextValue.
  Result<std::string_view> NextValueUnchecked();
  // The next value decoded into the document model.
  Error Decode(Value* out);

  // Values of more than `max_value` bytes are passed over, reading at most `max_skip`
  // bytes of one of them. Unlimited until called.
  void LimitValueSize(size_t max_value, uint64_t max_skip) {
    max_value_ = max_value;
    max_skip_ = max_skip;
  }
  // The length of the value last passed over for its size.
  uint64_t SkippedValueSize() const { return skipped_size_; }

  // Whether the input ends here, whitespace aside: true at its end; false at any other
  // byte, whose offset InputOffset() then gives; a read error as such.
  Result<bool> AtEnd();

  // Bytes of the input consumed so far.
  uint64_t InputOffset() const { return dropped_ + scan_; }

 private:
  enum class State : uint8_t {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };

  // The next byte that is not whitespace (not consumed), or the read error /
  // ErrEndOfInput().
  Result<char> Peek();
  // Moves unread bytes to the front and reads at least one more chunk.
  void Refill();
  Result<std::string_view> ReadValue();
  // ReadValue for an object, array or string, by its structure alone.
  Result<std::string_view> ReadValueUnchecked();
  // Hands out the element from scan_ to `last` (its closing byte) and moves past it, or
  // refuses one longer than the largest value the decoder holds.
  Result<std::string_view> TakeElement(size_t last);
  // Passes over the value that starts at scan_, found too long to hold.
  Error SkipLongValue();
  Error PrepareForDecode();
  bool ValueAllowed() const;
  void ValueEnd();
  Error TokenError(char c) const;
  Error BeginValue(std::string_view* raw);

  ByteSource* source_;
  size_t chunk_size_;
  std::vector<char> buf_;
  size_t scan_ = 0;       // next unread byte
  size_t end_ = 0;        // end of the bytes read
  uint64_t dropped_ = 0;  // bytes moved out of the buffer's front so far
  bool eof_ = false;
  Error read_error_;
  Error error_;  // sticky syntax error of a value
  size_t max_value_ = SIZE_MAX;
  uint64_t max_skip_ = UINT64_MAX;
  uint64_t skipped_size_ = 0;
  State state_ = State::kTopValue;
  std::vector<State> stack_;
  internal::ScanEngine engine_;
};

}  // namespace nvjson
