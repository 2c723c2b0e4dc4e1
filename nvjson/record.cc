/*
 * Out-of-line helpers for record decoding: DecodeState keeps only its first error with the member
 * path at that moment, FoldName lowers names for the case-insensitive match, and two parsers
 * accept only a whole decimal integer literal.
 */
#include "nvjson/record.h"

#include <charconv>

namespace nvjson {

void DecodeState::Fail(std::string value, std::string type) {
  if (error_) return;
  // Joins the pushed names with dots: a path of quota then rawRAM gives "quota.rawRAM".
  std::string path;
  for (std::string_view p : path_) {
    if (!path.empty()) path.push_back('.');
    path.append(p);
  }
  error_ = backup::utils::MakeError<TypeError>(std::move(value), std::move(type), std::move(path));
}

void DecodeState::FailQuoted(const std::string& detail, std::string type) {
  if (error_) return;
  error_ = backup::utils::NewError("json: invalid use of ,string struct tag, trying to unmarshal " +
                                   detail + " into " + type);
}

void DecodeState::FailNumber(const Error& parse_error) {
  // Reuses the value text from the parser's TypeError; any other error is reported as plain
  // number.
  const TypeError* t = parse_error.As<TypeError>();
  Fail(t ? t->value() : "number", "float64");
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && name.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ParseDecimalInteger(std::string_view s, long long* out) {
  // The whole literal must be consumed, so 1.5 and 1e3 fail here, as does a value out of range.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseDecimalUnsigned(std::string_view s, unsigned long long* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace nvjson
