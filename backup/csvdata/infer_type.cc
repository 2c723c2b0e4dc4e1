#include "backup/csvdata/infer_type.h"

#include "nvjson/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace backup::csvdata {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal float syntax: digits with an optional fraction (at least one digit
// overall) and an optional exponent; the sign is handled by the caller.
bool DecimalFloatSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A decimal number that JSON can hold: no NaN or infinity, whatever the spelling
// (the encoder would refuse them and with them the row), no hexadecimal form.
bool ParseFloat(std::string_view cell, double* out) {
  std::string_view s = cell;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!DecimalFloatSyntax(s)) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow rounds towards zero as the platform does.
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

// "-000123" -> "-123": the integer's digits as a JSON literal.
std::string CanonicalInteger(std::string_view cell) {
  std::string out;
  if (!cell.empty() && (cell[0] == '+' || cell[0] == '-')) {
    if (cell[0] == '-') out += '-';
    cell.remove_prefix(1);
  }
  size_t first = cell.find_first_not_of('0');
  out += first == std::string_view::npos ? std::string_view("0") : cell.substr(first);
  return out;
}

bool SignedDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return AllDigits(s);
}

}  // namespace

nvjson::Value InferType(std::string_view cell) {
  if (AllDigits(cell)) {
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), u);
    if (ec == std::errc() && ptr == cell.data() + cell.size()) return nvjson::Value(u);
  }
  double d = 0;
  if (ParseFloat(cell, &d)) {
    if (SignedDigits(cell)) {
      // An integer a double cannot hold exactly keeps its digits.
      std::string digits = CanonicalInteger(cell);
      if (nvjson::IsBigIntegerLiteral(digits)) return nvjson::Value(nvjson::Number{d, digits});
    }
    return nvjson::Value(d);
  }
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (cell == t) return nvjson::Value(true);
  }
  for (auto f : kFalse) {
    if (cell == f) return nvjson::Value(false);
  }
  return nvjson::Value(std::string(cell));
}

}  // namespace backup::csvdata
