#include "nvjson/scanner.h"

#include <cstring>

#include "nvjson/scan_engine.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

using internal::IsSpace;
using internal::ScanEngine;
using internal::ScanErrorCode;
using internal::ScanStatus;

// Scans the whole text; returns the error code, and fills `error` for the message.
bool Scan(std::string_view text, internal::ScanError* error) {
  ScanEngine engine;
  internal::NoopHandler handler;
  size_t pos = 0;
  ScanStatus status = engine.Run(text.data(), pos, text.size(), true, handler);
  if (status != ScanStatus::kDone) {
    *error = engine.error();
    return false;
  }
  while (pos < text.size() && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos != text.size()) {
    error->code = ScanErrorCode::kAfterTop;
    error->c = static_cast<unsigned char>(text[pos]);
    error->offset = pos;
    return false;
  }
  return true;
}

Error ToError(const internal::ScanError& error) {
  size_t offset = error.code == ScanErrorCode::kUnexpectedEnd ? error.offset : error.offset + 1;
  return MakeSyntaxError(internal::ScanErrorText(error), offset);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

bool Valid(std::string_view text) {
  internal::ScanError error;
  return Scan(text, &error);
}

Error Validate(std::string_view text) {
  internal::ScanError error;
  if (Scan(text, &error)) return Error();
  return ToError(error);
}

Error Compact(std::string_view text, std::string* out, bool escape_html) {
  internal::ScanError error;
  if (!Scan(text, &error)) return ToError(error);
  // The text is valid JSON, so only string boundaries and escapes need tracking.
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t start_size = out->size();
  out->reserve(start_size + text.size());
  while (p < end) {
    const char* run = p;
    while (p < end && !IsSpace(static_cast<unsigned char>(*p)) && *p != '"') ++p;
    out->append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p != '"') {
      ++p;
      continue;
    }
    // A string, copied through its closing quote.
    run = p++;
    for (;;) {
      while (static_cast<unsigned char>(*p) != '"' && *p != '\\' &&
             !(escape_html &&
               (*p == '<' || *p == '>' || *p == '&' || static_cast<unsigned char>(*p) == 0xE2))) {
        ++p;
      }
      if (*p == '"') {
        ++p;
        break;
      }
      if (*p == '\\') {
        p += 2;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == 0xE2) {
        if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
          out->append(run, static_cast<size_t>(p - run));
          out->append("\\u202");
          out->push_back(kHex[static_cast<unsigned char>(p[2]) & 0xF]);
          p += 3;
          run = p;
        } else {
          ++p;
        }
        continue;
      }
      out->append(run, static_cast<size_t>(p - run));
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
      ++p;
      run = p;
    }
    out->append(run, static_cast<size_t>(p - run));
  }
  return Error();
}

}  // namespace nvjson
