#include "backup/csvdata/infer_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nvjson/encoder.h"

namespace backup::csvdata {
namespace {

std::string Encoded(std::string_view cell) {
  auto out = nvjson::Encode(InferType(cell));
  return out.ok() ? *out : "<" + out.error().Message() + ">";
}

TEST(InferTypeTest, Table) {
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
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(Encoded(cell), want) << cell;
  EXPECT_TRUE(std::isinf(InferType("-Infinity").as_double()));
  EXPECT_TRUE(std::isinf(InferType("inf").as_double()));
  EXPECT_TRUE(std::isnan(InferType("NaN").as_double()));
  EXPECT_TRUE(InferType("1").is_number());
}

}  // namespace
}  // namespace backup::csvdata
