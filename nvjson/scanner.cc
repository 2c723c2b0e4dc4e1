#include "nvjson/scanner.h"

#include <cstring>

#include "nvjson/number.h"
#include "nvjson/scan_engine.h"
#include "nvjson/scan_text.h"
#include "nvjson/syntax_error.h"
#include "nvjson/value.h"

namespace nvjson {
namespace {

using internal::IsSpace;
using internal::ScanEngine;
using internal::ScanErrorCode;
using internal::ScanStatus;

using internal::ScanWhole;
using internal::SyntaxErrorOf;

bool Scan(std::string_view text, internal::ScanError* error) {
  internal::NoopHandler handler;
  return ScanWhole(text, handler, error);
}

// Copies the text between the whitespace runs the scanner reports, so validating and
// compacting take one pass. Output goes to room made up front: it never outgrows the input.
// Pretty-printed text has a short run between most gaps, so runs are copied in whole
// blocks while a block's worth of input remains: the bytes written past a run are
// overwritten by the next one or cut off at the end, and never land outside the room,
// since `w` trails the input position by the whitespace dropped so far.
struct CompactingHandler : internal::NoopHandler {
  static constexpr size_t kBlock = 16;

  void Gap(const char* from, const char* to) {
    const size_t n = static_cast<size_t>(from - run);
    if (static_cast<size_t>(end - run) >= n + kBlock) {
      for (size_t i = 0; i < n; i += kBlock) std::memcpy(w + i, run + i, kBlock);
    } else {
      std::memcpy(w, run, n);
    }
    w += n;
    run = to;
  }

  const char* run;  // first byte not yet copied
  const char* end;  // end of the input
  char* w;          // where the run goes
};

// Compacts a text within its own buffer, checking its numbers as the decoder does. The
// run before each whitespace gap moves down to where the output ends; the output never
// passes the scan position, so no byte is moved before the scanner has read it (and a
// number's literal is still in place when it is checked). A number the decoder could not
// hold is remembered and the scan goes on: the decoder reports a syntax error anywhere in
// the text before such a number.
struct InPlaceCompactingHandler : internal::NoopHandler {
  void Gap(const char* from, const char* to) {
    const size_t n = static_cast<size_t>(from - run);
    if (w != run) std::memmove(w, run, n);
    w += n;
    run = to;
  }

  bool Number(const char* b, const char* e, bool) {
    if (!bad_number.empty()) return true;
    std::string_view literal(b, static_cast<size_t>(e - b));
    if (!FitsDouble(literal)) bad_number.assign(literal);
    return true;
  }

  const char* run;  // first byte not yet moved
  char* w;          // where the run goes
  std::string bad_number;
};

// The kind name the decoder gives a value that starts with byte `c`.
const char* KindOfFirstByte(char c) {
  switch (c) {
    case '{':
      return Value::KindName(Value::Kind::kObject);
    case '[':
      return Value::KindName(Value::Kind::kArray);
    case '"':
      return Value::KindName(Value::Kind::kString);
    case 't':
    case 'f':
      return Value::KindName(Value::Kind::kBool);
    case 'n':
      return Value::KindName(Value::Kind::kNull);
    default:
      return Value::KindName(Value::Kind::kNumber);
  }
}

const char kHex[] = "0123456789abcdef";

struct StopTable {
  uint8_t v[256];
};

constexpr StopTable MakeStops(const char* stops, bool e2) {
  StopTable t{};
  for (const char* c = stops; *c; ++c) t.v[static_cast<unsigned char>(*c)] = 1;
  if (e2) t.v[0xE2] = 1;
  return t;
}

// Bytes that end a plain run outside strings, inside strings, and inside strings when
// HTML characters are escaped.
constexpr StopTable kOutsideStopTable = MakeStops(" \t\n\r\"", false);
constexpr StopTable kStringStopTable = MakeStops("\"\\", false);
constexpr StopTable kHtmlStringStopTable = MakeStops("\"\\<>&", true);
constexpr const uint8_t* kOutsideStop = kOutsideStopTable.v;
constexpr const uint8_t* kStringStop = kStringStopTable.v;
constexpr const uint8_t* kHtmlStringStop = kHtmlStringStopTable.v;

}  // namespace

bool Valid(std::string_view text) {
  internal::ScanError error;
  return Scan(text, &error);
}

Error Validate(std::string_view text) {
  internal::ScanError error;
  if (Scan(text, &error)) return Error();
  return SyntaxErrorOf(error);
}

Error Compact(std::string_view text, std::string* out, bool escape_html) {
  internal::ScanError error;
  if (!escape_html) {
    const size_t start_size = out->size();
    out->resize(start_size + text.size());
    CompactingHandler handler;
    handler.run = text.data();
    handler.end = text.data() + text.size();
    handler.w = out->data() + start_size;
    size_t end;
    if (!ScanWhole(text, handler, &error, &end)) {
      out->resize(start_size);
      return SyntaxErrorOf(error);
    }
    handler.Gap(text.data() + end, text.data() + end);
    out->resize(static_cast<size_t>(handler.w - out->data()));
    return Error();
  }
  if (!Scan(text, &error)) return SyntaxErrorOf(error);
  // The text is valid JSON, so only string boundaries and escapes need tracking. The
  // output never grows beyond the input except for the escapes, so plain runs are
  // written straight into room made up front.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  const size_t start_size = out->size();
  out->resize(start_size + text.size());
  char* w = out->data() + start_size;
  const uint8_t* in_string = escape_html ? kHtmlStringStop : kStringStop;
  while (p < end) {
    while (p < end && !kOutsideStop[*p]) *w++ = static_cast<char>(*p++);
    if (p == end) break;
    if (*p != '"') {
      ++p;  // whitespace
      continue;
    }
    *w++ = '"';
    ++p;
    for (;;) {
      while (!in_string[*p]) *w++ = static_cast<char>(*p++);
      const unsigned char c = *p;
      if (c == '"') {
        *w++ = '"';
        ++p;
        break;
      }
      if (c == '\\') {
        *w++ = '\\';
        *w++ = static_cast<char>(p[1]);
        p += 2;
        continue;
      }
      if (c == 0xE2) {
        if (end - p >= 3 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
          size_t at = static_cast<size_t>(w - out->data());
          out->resize(out->size() + 3);  // six bytes for three
          w = out->data() + at;
          std::memcpy(w, "\\u202", 5);
          w[5] = kHex[p[2] & 0xF];
          w += 6;
          p += 3;
        } else {
          *w++ = static_cast<char>(*p++);
        }
        continue;
      }
      size_t at = static_cast<size_t>(w - out->data());
      out->resize(out->size() + 5);  // six bytes for one
      w = out->data() + at;
      std::memcpy(w, "\\u00", 4);
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 0xF];
      w += 6;
      ++p;
    }
  }
  out->resize(static_cast<size_t>(w - out->data()));
  return Error();
}

Error CompactObjectInPlace(std::string* text, bool* is_null) {
  char* const base = text->data();
  InPlaceCompactingHandler handler;
  handler.run = base;
  handler.w = base;
  internal::ScanError error;
  size_t end;
  if (!ScanWhole(*text, handler, &error, &end)) return SyntaxErrorOf(error);
  if (!handler.bad_number.empty()) {
    return backup::utils::MakeError<TypeError>("number " + handler.bad_number, "float64", "");
  }
  handler.Gap(base + end, base + end);
  text->resize(static_cast<size_t>(handler.w - base));
  // Valid JSON, so its first byte names the kind.
  const char first = (*text)[0];
  *is_null = first == 'n';
  if (first != '{' && first != 'n') {
    return backup::utils::MakeError<TypeError>(KindOfFirstByte(first), "object", "");
  }
  return Error();
}

}  // namespace nvjson
