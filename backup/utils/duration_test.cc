/*
 * Table test for FormatDuration across every unit, zero, a negative value and the most negative
 * int64.
 */
#include "backup/utils/duration.h"

#include <gtest/gtest.h>

namespace backup::utils {
namespace {

TEST(DurationTest, GoLikeText) {
  using std::chrono::nanoseconds;
  // Each case pairs a nanosecond count with its expected text.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {350000000, "350ms"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {62500000000, "1m2.5s"},
      {120000000000, "2m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000, "-1.5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // Streaming the count names the failing case.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace backup::utils
