/*
 * Table tests for the option value parsers: each case pairs an input text with the expected value
 * or nullopt. The cases cover the numeric limits, signs, whitespace, base prefixes and other forms
 * the parsers must refuse, and they check that millisecond conversion saturates.
 */
#include "nvkitcore/option_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nvkitcore {
namespace {

TEST(OptionValuesTest, Int) {
  // Both int64 limits must parse exactly, and one past either limit must fail. The leading and
  // trailing space, "0x10" and "1_000" cases show that no trimming, base prefix or digit separator
  // is accepted.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseOptionInt(text), want) << text;
}

TEST(OptionValuesTest, Bool) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseOptionBool(t), true);
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseOptionBool(f), false);
  }
  for (std::string bad : {"", "yes", "tRUE", "2", "on", " true"}) {
    EXPECT_EQ(ParseOptionBool(bad), std::nullopt) << bad;
  }
}

TEST(OptionValuesTest, Float) {
  // "1e-400" underflows and must give 0, while "1e400" in the rejected list below overflows and
  // must give nothing.
  const std::vector<std::pair<std::string, double>> accepted = {
      {"0.5", 0.5},  {"+0.5", 0.5},  {"-2", -2},     {".5", 0.5},   {"5.", 5},
      {"1e3", 1000}, {"1E-2", 0.01}, {"2.5e+1", 25}, {"1e-400", 0}, {"0.83", 0.83},
  };
  for (const auto& [text, want] : accepted) {
    auto got = ParseOptionFloat(text);
    ASSERT_TRUE(got) << text;
    EXPECT_DOUBLE_EQ(*got, want) << text;
  }
  for (std::string inf : {"inf", "Inf", "+INF", "infinity", "Infinity", "+infinity"}) {
    auto got = ParseOptionFloat(inf);
    ASSERT_TRUE(got) << inf;
    EXPECT_TRUE(std::isinf(*got) && *got > 0) << inf;
  }
  for (std::string inf : {"-inf", "-Infinity"}) {
    auto got = ParseOptionFloat(inf);
    ASSERT_TRUE(got) << inf;
    EXPECT_TRUE(std::isinf(*got) && *got < 0) << inf;
  }
  for (std::string nan : {"nan", "NaN", "NAN"}) {
    auto got = ParseOptionFloat(nan);
    ASSERT_TRUE(got) << nan;
    EXPECT_TRUE(std::isnan(*got));
  }
  // "+nan" and "-nan" fail because only an unsigned nan is recognised; "infin" is neither inf nor
  // infinity; "0x1p3" and "1,5" are not in the decimal form.
  for (std::string bad : {"", "+nan", "-nan", "1e", "e5", ".", "1.2.3", "abc", "1e400", "infin",
                          " 1", "0x1p3", "1,5"}) {
    EXPECT_EQ(ParseOptionFloat(bad), std::nullopt) << bad;
  }
}

TEST(OptionValuesTest, MillisSaturate) {
  EXPECT_EQ(MillisToDuration(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(MillisToDuration(-5), std::chrono::milliseconds(-5));
  // The largest millisecond count has no nanosecond equivalent, so the duration must hold the
  // largest count instead of a wrapped value.
  EXPECT_EQ(MillisToDuration(std::numeric_limits<std::int64_t>::max()).count(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(MillisToDuration(std::numeric_limits<std::int64_t>::min()).count(),
            std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace nvkitcore
