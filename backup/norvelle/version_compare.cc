/*
 * Compares dotted version strings one component at a time. Each component splits into a numeric
 * prefix, compared by magnitude, and a text suffix, compared lexically. An exhausted string keeps
 * yielding empty components, which count as 0, so trailing zero components change nothing.
 */
#include "backup/norvelle/version_compare.h"

#include <algorithm>

namespace backup::norvelle {
namespace {

// Returns the text before the next dot and moves rest past it. With no dot left, the whole rest is
// returned and rest becomes empty.
std::string_view NextComponent(std::string_view* rest) {
  size_t dot = rest->find('.');
  std::string_view part = rest->substr(0, dot);
  *rest = dot == std::string_view::npos ? std::string_view() : rest->substr(dot + 1);
  return part;
}

// Leading digits without leading zeros, so that digit strings compare by length first.
std::string_view Digits(std::string_view part, std::string_view* tail) {
  size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  std::string_view digits = part.substr(0, n);
  *tail = part.substr(n);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // An empty or non-numeric component counts as 0, so "5" and "5.0.0" compare equal.
  if (digits.empty()) digits = "0";
  return digits;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    std::string_view tail_a, tail_b;
    std::string_view da = Digits(NextComponent(&a), &tail_a);
    std::string_view db = Digits(NextComponent(&b), &tail_b);
    // With leading zeros gone, a longer digit string is the larger number: "10" against "9"
    // returns 1 without comparing characters.
    if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
    if (int c = da.compare(db); c != 0) return Sign(c);
    // Equal numbers fall back to the suffix: "1rc" against "1" compares "rc" with "" and returns
    // 1.
    if (int c = tail_a.compare(tail_b); c != 0) return Sign(c);
  }
  return 0;
}

}  // namespace backup::norvelle
