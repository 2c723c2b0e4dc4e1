/*
 * Moves a cursor over already-checked JSON: whitespace is skipped before each token, Skip measures
 * a whole value by bracket depth, and the container helpers consume single delimiters. Nothing is
 * validated, so every step assumes the text is well formed.
 */
#include "nvjson/reader.h"

#include "nvjson/scan_engine.h"
#include "nvjson/utf8.h"

namespace nvjson {

void Reader::SkipSpace() {
  while (p_ < end_ && internal::IsSpace(static_cast<unsigned char>(*p_))) ++p_;
}

char Reader::Peek() {
  SkipSpace();
  return p_ < end_ ? *p_ : 0;
}

const char* Reader::PeekKindName() {
  switch (Peek()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string_view Reader::Skip() {
  SkipSpace();
  const char* start = p_;
  size_t depth = 0;
  do {
    char c = *p_;
    if (c == '"') {
      ++p_;
      while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
      ++p_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++p_;
    } else if (depth > 0) {
      ++p_;  // whitespace, ',' or ':' inside a container, or a scalar's byte
    } else {
      // A scalar at this level runs up to the next delimiter.
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' &&
             !internal::IsSpace(static_cast<unsigned char>(*p_))) {
        ++p_;
      }
    }
  } while (depth > 0);
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

void Reader::ReadString(std::string* out) {
  std::string_view raw = Skip();
  out->clear();
  AppendUnquoted(out, raw.data() + 1, raw.data() + raw.size() - 1);
}

void Reader::Expect(char) {
  SkipSpace();
  ++p_;
}

bool Reader::Next() {
  SkipSpace();
  // Consumes one byte: a comma gives true, a closing bracket false.
  return *p_++ == ',';
}

bool Reader::EmptyContainer(char close) {
  SkipSpace();
  if (p_ < end_ && *p_ == close) {
    ++p_;
    return true;
  }
  return false;
}

}  // namespace nvjson
