#include "nvjson/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace nvjson {
namespace {

// Shortest scientific digits of a finite, non-zero |v|: fills digits (no dot) and the
// decimal exponent of the first digit.
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') ++p;
  digits->clear();
  while (p < end && *p != 'e') {
    if (*p != '.') digits->push_back(*p);
    ++p;
  }
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  *exp10 = e;
}

// Plain decimal from shortest digits, zero-padded like the platform ('f', shortest):
// 2^64 is 18446744073709552000, not its exact digits.
void AppendF(std::string* out, bool neg, const std::string& digits, int exp10) {
  if (neg) out->push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out->append(digits);
    out->append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out->append(digits, 0, static_cast<size_t>(exp10 + 1));
    out->push_back('.');
    out->append(digits, static_cast<size_t>(exp10 + 1), std::string::npos);
  } else {
    out->append("0.");
    out->append(static_cast<size_t>(-exp10 - 1), '0');
    out->append(digits);
  }
}

void AppendE(std::string* out, bool neg, const std::string& digits, int exp10, char e) {
  if (neg) out->push_back('-');
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits, 1, std::string::npos);
  }
  out->push_back(e);
  out->push_back(exp10 < 0 ? '-' : '+');
  int x = exp10 < 0 ? -exp10 : exp10;
  if (x < 10) out->push_back('0');
  out->append(std::to_string(x));
}

}  // namespace

void AppendFloat(std::string* out, double v, char fmt) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  bool neg = std::signbit(v);
  std::string digits;
  int exp10 = 0;
  if (v == 0) {
    digits.push_back('0');  // not an assignment: GCC 12 warns falsely about it
  } else {
    ShortestDigits(v, &digits, &exp10);
  }
  if (fmt == 'f') {
    AppendF(out, neg, digits, exp10);
    return;
  }
  if (fmt == 'e' || fmt == 'E') {
    AppendE(out, neg, digits, exp10, fmt);
    return;
  }
  // 'g' / 'G' with the shortest precision: exponent form below -4 or from 6 up.
  int eprec = 6;
  if (exp10 < -4 || exp10 >= eprec) {
    AppendE(out, neg, digits, exp10, fmt == 'G' ? 'E' : 'e');
    return;
  }
  AppendF(out, neg, digits, exp10);
}

std::string FormatFloat(double v, char fmt) {
  std::string out;
  AppendFloat(&out, v, fmt);
  return out;
}

bool AppendJsonNumber(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // e-09 becomes e-9; positive exponents keep their two digits (1e+21).
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return true;
  }
  if (a == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  std::string digits;
  int exp10;
  ShortestDigits(v, &digits, &exp10);
  AppendF(out, std::signbit(v), digits, exp10);
  return true;
}

bool ParseJsonNumber(std::string_view literal, double* out) {
  const char* b = literal.data();
  const char* e = b + literal.size();
  auto r = std::from_chars(b, e, *out, std::chars_format::general);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: tell underflow (reads as zero) from overflow by the decimal
  // exponent of the first significant digit.
  const char* p = b;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  long long lead = 0;  // position of the first non-zero digit relative to the point
  bool found = false;
  long long int_digits = 0;
  const char* q = p;
  while (q < e && *q >= '0' && *q <= '9') {
    if (!found && *q != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
    ++q;
  }
  if (found) lead = int_digits;
  if (q < e && *q == '.') {
    ++q;
    long long zeros = 0;
    while (q < e && *q >= '0' && *q <= '9') {
      if (!found) {
        if (*q == '0') {
          ++zeros;
        } else {
          found = true;
          lead = -zeros;
        }
      }
      ++q;
    }
  }
  long long exp = 0;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    bool eneg = false;
    if (q < e && (*q == '+' || *q == '-')) eneg = *q++ == '-';
    while (q < e && *q >= '0' && *q <= '9') {
      if (exp < 1000000000LL) exp = exp * 10 + (*q - '0');
      ++q;
    }
    if (eneg) exp = -exp;
  }
  if (!found || lead + exp <= 0) {
    *out = neg ? -0.0 : 0.0;
    return true;
  }
  return false;
}

bool FitsDouble(std::string_view literal) {
  // Without an exponent a literal needs over 300 digits to leave the double range.
  if (literal.size() < 300 && literal.find_first_of("eE") == std::string_view::npos) return true;
  double ignored;
  return ParseJsonNumber(literal, &ignored);
}

bool IsBigIntegerLiteral(std::string_view literal) {
  size_t digits = literal.size();
  size_t i = 0;
  if (!literal.empty() && literal[0] == '-') {
    ++i;
    --digits;
  }
  for (size_t k = i; k < literal.size(); ++k) {
    if (literal[k] < '0' || literal[k] > '9') return false;
  }
  if (digits < 16) return false;
  if (digits > 16) return true;
  return literal.substr(i) > "9007199254740992";
}

}  // namespace nvjson
