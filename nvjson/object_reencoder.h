#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"

namespace nvjson {

using backup::utils::Error;

// ObjectReencoder writes a JSON object anew with one text member set, byte for byte
// what ParseObject, Object::Set(name, value) and Encode give together: members in
// ascending byte order of their decoded names at every level (a repeated name keeps its
// last value; `name` replaces a member of that name at the top only), numbers in the
// encoder's layout with integer literals beyond 2^53 kept digit for digit, strings
// decoded and escaped again (invalid UTF-8 as U+FFFD; "<", ">", "&", U+2028 and U+2029
// escaped), no whitespace. It refuses exactly the texts ParseObject refuses, with its
// errors.
//
// Nothing of the document is built. A first pass checks the text and, for each object
// of two or more members, sorts where its members start; a second pass writes the
// output from the text, jumping to the members of those objects in their sorted order.
// Arrays and objects of fewer than two members keep their order: an open array costs
// the scanner's bit, an open object two bits more and about a byte for where its first
// member starts, and nothing is allocated per level. Only objects of several members
// hold their members' places (four bytes each). Nothing recurses, so depth is bounded
// by memory alone, and time is linear in the text apart from sorting the names of those
// objects and finding them again.
//
// An ObjectReencoder keeps its buffers between calls (giving back what a huge document
// made them grow to). One per thread; the free function uses a per-thread one.
class ObjectReencoder {
 public:
  ObjectReencoder();
  ~ObjectReencoder();
  ObjectReencoder(const ObjectReencoder&) = delete;
  ObjectReencoder& operator=(const ObjectReencoder&) = delete;

  // Appends the re-encoded object to `out`; `text` is shorter than 4 GiB (its
  // positions are 32 bits; a stored value is at most 20 MiB). Null sets *is_null and appends
  // nothing; another kind fails with ParseObject's TypeError, text that is not JSON with its
  // SyntaxError; `out` is then unchanged.
  Error Reencode(std::string_view text, std::string_view name, std::string_view value,
                 std::string* out, bool* is_null);

 private:
  struct State;
  State* state_;
};

// ObjectReencoder::Reencode on a per-thread re-encoder.
Error ReencodeWithText(std::string_view text, std::string_view name, std::string_view value,
                       std::string* out, bool* is_null);

}  // namespace nvjson
