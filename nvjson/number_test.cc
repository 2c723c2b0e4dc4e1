/*
 * Checks the number text helpers against fixed expectations: AppendJsonNumber's encoder layout,
 * FormatFloat's layouts, ParseJsonNumber's rounding, underflow and overflow, and the 2^53 cut of
 * IsBigIntegerLiteral. Each test walks its own list of inputs and shares no state.
 */
#include "nvjson/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nvjson {
namespace {

// The cases straddle both switches to exponent form: 1e-6 stays plain while 1e-7 does not, and
// 1e20 stays plain while 1e21 does not.
TEST(NumberTest, JsonLayout) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e100, "1.2345e+100"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551619.0, "18446744073709552000"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(&out, v));
    EXPECT_EQ(out, text);
  }
  std::string out;
  // NaN and infinity return false and append nothing, so `out` is still empty after both calls.
  EXPECT_FALSE(AppendJsonNumber(&out, std::nan("")));
  EXPECT_FALSE(AppendJsonNumber(&out, INFINITY));
  EXPECT_EQ(out, "");
}

TEST(NumberTest, FormatFloatLayouts) {
  EXPECT_EQ(FormatFloat(3, 'E'), "3E+00");
  EXPECT_EQ(FormatFloat(0.5, 'E'), "5E-01");
  EXPECT_EQ(FormatFloat(1.25, 'E'), "1.25E+00");
  EXPECT_EQ(FormatFloat(0, 'E'), "0E+00");
  EXPECT_EQ(FormatFloat(1e21, 'f'), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(12.5, 'f'), "12.5");
  // With 'g', 1e6 has exponent 6 and takes exponent form, 123456 has exponent 5 and stays plain,
  // and 0.00001 has exponent -5, which is below -4.
  EXPECT_EQ(FormatFloat(1e6, 'g'), "1e+06");
  EXPECT_EQ(FormatFloat(123456, 'g'), "123456");
  EXPECT_EQ(FormatFloat(0.0001, 'g'), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, 'g'), "1e-05");
  EXPECT_EQ(FormatFloat(std::nan(""), 'g'), "NaN");
  EXPECT_EQ(FormatFloat(-INFINITY, 'f'), "-Inf");
  EXPECT_EQ(FormatFloat(INFINITY, 'e'), "+Inf");
}

TEST(NumberTest, ParsesLiteralsLikeThePlatformReader) {
  double d = 1;
  EXPECT_TRUE(ParseJsonNumber("1e-400", &d));
  EXPECT_EQ(d, 0);
  // The first digit lies after the point and the exponent is -400, so the sum is not positive: the
  // value reads as zero and keeps its minus sign.
  EXPECT_TRUE(ParseJsonNumber("-0.0000000000000000000000000000001e-400", &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(std::signbit(d));
  EXPECT_FALSE(ParseJsonNumber("1e400", &d));
  EXPECT_FALSE(ParseJsonNumber("-123456789e999", &d));
  EXPECT_TRUE(ParseJsonNumber("9007199254740993", &d));
  EXPECT_EQ(d, 9007199254740992.0);
  EXPECT_TRUE(ParseJsonNumber("0.1", &d));
  EXPECT_EQ(d, 0.1);
}

TEST(NumberTest, BigIntegerLiterals) {
  // Exactly 2^53 is not big, one more is; a fraction or exponent rules a literal out.
  EXPECT_FALSE(IsBigIntegerLiteral("9007199254740992"));
  EXPECT_TRUE(IsBigIntegerLiteral("9007199254740993"));
  EXPECT_TRUE(IsBigIntegerLiteral("-9007199254740993"));
  EXPECT_TRUE(IsBigIntegerLiteral("123456789012345678901234567890"));
  EXPECT_FALSE(IsBigIntegerLiteral("9007199254740993.0"));
  EXPECT_FALSE(IsBigIntegerLiteral("1e300"));
  EXPECT_FALSE(IsBigIntegerLiteral("42"));
}

}  // namespace
}  // namespace nvjson
