/*
 * Builds the text of this package's error values. TypeError's message is put together from its
 * three parts. Four shared errors are each created on first use and returned by reference.
 * MakeSyntaxError wraps the message and offset in a SyntaxError, and QuoteChar renders a single
 * offending byte the way the platform reader writes it in messages.
 */
#include "nvjson/syntax_error.h"

#include <cstdio>

namespace nvjson {

// With value_ "string", field_ "quota.rawRAM" and type_ "int64" this gives "json: cannot unmarshal
// string into field quota.rawRAM of type int64"; an empty field_ gives "... into value of type
// int64" instead.
std::string TypeError::Message() const {
  std::string text = "json: cannot unmarshal " + value_ + " into ";
  if (!field_.empty()) {
    text += "field " + field_ + " of type ";
  } else {
    text += "value of type ";
  }
  return text + type_;
}

const Error& ErrEndOfInput() {
  // The Error is allocated once, on the first call, and never freed, so every caller gets the same
  // object and it stays valid during static destruction.
  static const Error& error = *new Error(backup::utils::NewError("EOF"));
  return error;
}

const Error& ErrUnexpectedEnd() {
  static const Error& error = *new Error(backup::utils::NewError("unexpected EOF"));
  return error;
}

const Error& ErrValueTooLarge() {
  static const Error& error = *new Error(backup::utils::NewError("json: value too large"));
  return error;
}

const Error& ErrValueWithoutEnd() {
  static const Error& error = *new Error(backup::utils::NewError("json: value without end"));
  return error;
}

Error MakeSyntaxError(std::string message, size_t offset) {
  return backup::utils::MakeError<SyntaxError>(std::move(message), offset);
}

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  char buf[16];
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  // Controls and DEL show as a hex escape: 0x01 gives '\x01'.
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xa1 || c == 0xad) {
    // The byte is shown as the code point of the same value, as the platform does.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // From 0xa1 up (except 0xad), the byte is written as the two-byte UTF-8 form of the code point
    // with the same value: 0xe9 gives 0xc3 0xa9. buf then holds quote, two bytes, quote and the
    // terminator.
    buf[0] = '\'';
    buf[1] = static_cast<char>(0xc0 | (c >> 6));
    buf[2] = static_cast<char>(0x80 | (c & 0x3f));
    buf[3] = '\'';
    buf[4] = 0;
  }
  return buf;
}

}  // namespace nvjson
