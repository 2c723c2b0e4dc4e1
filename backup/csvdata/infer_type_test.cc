/*
 * Tests InferType by encoding its value with nvjson::Encode and comparing the JSON text. A table
 * pins numbers, booleans and text, including overflow and precision cases. A list of NaN,
 * infinity, hexadecimal and incomplete spellings must each come back as the very same text.
 */
#include "backup/csvdata/infer_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvjson/encoder.h"

namespace backup::csvdata {
namespace {

// An encoding failure becomes "<message>", so a refused value shows up as a mismatch in the table.
std::string Encoded(std::string_view cell) {
  auto out = nvjson::Encode(InferType(cell));
  return out.ok() ? *out : "<" + out.error().Message() + ">";
}

TEST(InferTypeTest, Table) {
  // 18446744073709551616 is past uint64_t, so it takes the float path and keeps its digits. 1e400
  // overflows and stays text, while 1e-400 underflows to 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "42"},
      {"-42", "-42"},
      {"007", "7"},
      {"4.5e3", "4500"},
      {"+1.5", "1.5"},
      {".5", "0.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993"},
      {"true", "true"},
      {"T", "true"},
      {"False", "false"},
      {"f", "false"},
      {"yes", "\"yes\""},
      {"", "\"\""},
      {" 1", "\" 1\""},
      {"1e400", "\"1e400\""},
      {"0x10", "\"0x10\""},
      {"TrUe", "\"TrUe\""},
      {"-nan", "\"-nan\""},
      {"1e-400", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1.", "1"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(Encoded(cell), want) << cell;
  // "1" is all digits, so it becomes a number before the boolean words, which also list it, are
  // tried.
  EXPECT_TRUE(InferType("1").is_number());
}

// Only values JSON can hold become numbers: every spelling of NaN and the infinities
// (and hexadecimal floats, which JSON has no form for) stays the text it is.
TEST(InferTypeTest, NaNAndInfinitySpellingsStayText) {
  const char* cells[] = {
      "NaN",      "nan",      "Nan",      "nAN",      "NAN",       "+nan",      "-NaN",
      "Inf",      "inf",      "inF",      "INF",      "+Inf",      "-inf",      "-INF",
      "Infinity", "infinity", "INFINITY", "iNfInItY", "+infinity", "-Infinity", "-infinity",
      "nan(1)",   "NaN0",     "infin",    "1e999",    "-1e999",    "0x1p3",     "0x1.8p1",
      "-0x1p-2",  "0X10",     "1e",       "e5",       ".",         "+",         "-",
  };
  for (const char* cell : cells) {
    nvjson::Value v = InferType(cell);
    // ASSERT ends the test before as_string is read from a value that is not a string.
    ASSERT_TRUE(v.is_string()) << cell;
    EXPECT_EQ(v.as_string(), cell);
    EXPECT_EQ(Encoded(cell), "\"" + std::string(cell) + "\"") << cell;
  }
}

}  // namespace
}  // namespace backup::csvdata
