/*
 * Formats a nanosecond duration as text. Below one second it picks ns, µs or ms, with the
 * fraction's trailing zeros dropped. From one second up it splits the value into hours, minutes
 * and fractional seconds.
 */
#include "backup/utils/duration.h"

#include <cstdint>

namespace backup::utils {
namespace {

// Writes v / 10^prec with `prec` fractional digits and no trailing zeros.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  // scale is 10^prec; even for prec 9 it fits easily in uint64_t.
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(prec, '0');
  // Filling from the right keeps the fraction's leading zeros. For v=1500000 and prec 6, frac is
  // 500000, trimmed to "5", giving "1.5".
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t hours = u / 3600000000000ULL;
  uint64_t rest = u % 3600000000000ULL;
  uint64_t minutes = rest / 60000000000ULL;
  uint64_t secns = rest % 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, so one hour prints as 1h0m0s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, secns, 9);
  out += "s";
  return out;
}

}  // namespace backup::utils
