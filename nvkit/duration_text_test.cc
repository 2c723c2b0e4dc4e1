/*
 * Table tests for ParseDuration: accepted texts against exact nanosecond values, and rejected
 * texts against the exact error message each one produces.
 */
#include "nvkit/duration_text.h"

#include <gtest/gtest.h>

namespace nvkit {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, Parses) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  // Covers both signs, a fraction with no whole part, a non-ASCII micro spelling, summed segments
  // and the int64 maximum.
  const Case cases[] = {
      {"0", 0ns},
      {"1m15s", 75s},
      {"1.5ms", 1500us},
      {"1.234567ms", 1234567ns},
      {"-2h", -2h},
      {"+3s", 3s},
      {"10µs", 10us},
      {"7us", 7us},
      {".5s", 500ms},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT stops at the first failure, so *got is never read from an error.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTextTest, Refuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The last two fail in different places: one past the int64 maximum only at the final positive
  // check, "3000000h" at the unit multiplication.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"12", "time: missing unit in duration \"12\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace nvkit
