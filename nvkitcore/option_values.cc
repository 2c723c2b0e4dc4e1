/*
 * Parses connection-string option text into integers, booleans and doubles, and turns milliseconds
 * into a nanosecond duration that saturates. Each parser checks the exact accepted form by hand
 * and only then converts with std::from_chars. This way leading spaces, base prefixes and partial
 * matches are refused before any conversion. The float parser handles nan and signed inf or
 * infinity itself, and turns a decimal that underflows into a signed zero.
 */
#include "nvkitcore/option_values.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string>

namespace nvkitcore {
namespace {

// Unequal lengths fail at once. Characters go through unsigned char before tolower, because
// tolower is undefined for negative values other than EOF.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// digits [ "." digits ] [ ("e"|"E") [sign] digits ], at least one mantissa digit.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  }
  // Both ".5" and "5." pass here with one mantissa digit; "." has none and fails.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponent_digits;
    // An exponent marker needs digits after its optional sign, so "1e" and "1e+" fail here.
    if (exponent_digits == 0) return false;
  }
  // Anything left over rejects the text, such as the second '.' in "1.2.3".
  return i == s.size();
}

}  // namespace

std::optional<std::int64_t> ParseOptionInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
  }
  // Parsed as the magnitude so that the most negative value converts too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With only digits left, from_chars fails only when the magnitude exceeds the uint64 range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // kMax + 1 is 9223372036854775808, the magnitude of the int64 minimum. Negating it as an int64
    // would overflow, so that one value returns the minimum directly.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Matching is case-sensitive against these spellings only, so "tRUE" and " true" return nothing.
std::optional<bool> ParseOptionBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<double> ParseOptionFloat(std::string_view text) {
  // Only an unsigned nan is taken here; "-nan" is stripped to "nan", matches neither inf form and
  // fails the decimal check.
  if (EqualsIgnoreCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Validated first, so from_chars sees only digits, a point and an exponent. The sign was removed
  // above and is applied at the end.
  if (!IsDecimalNumber(body)) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  // Example: for "1e-400" the mantissa has a nonzero digit and a '-' follows the 'e', so it
  // returns 0.0 (or -0.0 with a leading '-'). "1e400" has no '-', so it is an overflow and returns
  // nothing. The body carries no sign of its own, so any '-' from the 'e' on is the exponent's.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; overflow does not convert.
    bool has_nonzero = false;
    size_t e = body.find_first_of("eE");
    for (char c : body.substr(0, e)) has_nonzero |= (c >= '1' && c <= '9');
    bool exponent_negative =
        e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
    if (has_nonzero && exponent_negative) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

// kMax / kPerMilli is 9223372036854 ms; a larger count would overflow the multiply, so it clamps
// to the largest nanosecond count. Integer division truncates toward zero, so -9223372036854 still
// multiplies safely and only smaller values clamp.
std::chrono::nanoseconds MillisToDuration(std::int64_t millis) {
  constexpr std::int64_t kPerMilli = 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (millis > kMax / kPerMilli) return std::chrono::nanoseconds(kMax);
  if (millis < kMin / kPerMilli) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(millis * kPerMilli);
}

}  // namespace nvkitcore
