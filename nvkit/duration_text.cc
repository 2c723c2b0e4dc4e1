/*
 * Turns a duration text such as "1h2m3.5s" into signed nanoseconds. ParseDuration strips an
 * optional sign, then reads the rest one number-and-unit segment at a time. LeadingInt reads the
 * whole digits and LeadingFraction the digits after a dot; the following non-digit run is looked
 * up in UnitNanos. Each segment's nanoseconds are added to an unsigned magnitude capped at 2^63,
 * so the most negative value can be reached.
 */
#include "nvkit/duration_text.h"

#include <cstdint>
#include <string>

#include "backup/utils/error.h"

namespace nvkit {
namespace {

using backup::utils::NewError;

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

backup::utils::Error Invalid(std::string_view orig) {
  return NewError("time: invalid duration " + Quote(orig));
}

// Leading digits as an integer; false on overflow of 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x*10 plus a digit cannot wrap; the check after it admits
    // exactly 2^63, which only a negative text can use.
    if (x > (std::uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: the value as x/scale, ignoring digits that would overflow.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the overflow are still consumed, only dropped from the value, so a very long
    // fraction still parses.
    if (overflow) continue;
    if (x > ((std::uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    // scale counts only kept digits, so x/scale is the fraction: ".25" gives x=25, scale=100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  // 0 tells the caller the unit is unknown.
  return 0;
}

}  // namespace

backup::utils::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Bare "0", "-0" or "+0" is the one text allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  std::uint64_t d = 0;
  const std::uint64_t limit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!LeadingInt(s, v)) return Invalid(orig);
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != at;
    }
    // A dot with no digits on either side, as in ".s", has no number.
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit is the run up to the next digit or dot, so "1h2m" yields "h" and leaves "2m" for
    // the next segment; an empty run, as in "12", means no unit.
    if (i == 0) return NewError("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return NewError("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Dividing avoids overflow: for "3000000h", limit/unit is 2562047, below 3000000, so it fails.
    if (v > limit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5ms", f=5, scale=10 and unit=1000000 give 5*100000=500000, added to 1000000; the
      // double result is truncated.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return Invalid(orig);
    }
    d += v;
    if (d > limit) return Invalid(orig);
  }
  if (neg) {
    // Only a negative text may reach 2^63; negating that as int64 would overflow, so INT64_MIN is
    // returned directly.
    if (d == limit) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(d));
  }
  // "9223372036854775808ns" survives the loop at exactly 2^63 and fails here.
  if (d > limit - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace nvkit
