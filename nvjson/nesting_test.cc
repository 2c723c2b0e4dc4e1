#include "nvjson/nesting.h"

#include <gtest/gtest.h>

#include <string>

#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

std::string Nested(size_t depth, const std::string& inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += (i % 2) ? "{\"k\":" : "[";
  s += inner;
  for (size_t i = depth; i-- > 0;) s += (i % 2) ? "}" : "]";
  return s;
}

// Texts within the bound pass exactly when Validate passes them, with its error;
// one level more is a NestingError that names the bound and where it was passed.
TEST(ValidateNestingTest, BoundAndSyntax) {
  struct Case {
    std::string text;
    size_t max_depth;
    size_t nesting_offset;  // 0: the outcome is Validate's
  } cases[] = {
      {"1", 0, 0},
      {" \"[[[\" ", 0, 0},
      {"[]", 0, 1},
      {" {}", 0, 2},
      {"[]", 1, 0},
      {"[[]]", 1, 2},
      {"[1,[2],{\"a\":[3]},4]", 3, 0},
      {"[1,[2],{\"a\":[3]},4]", 2, 13},
      {"{\"a\":\"]]]\",\"b\":[[\"[[[\"]]}", 3, 0},
      {"[[1],[2],[3]]", 2, 0},
      {Nested(100), 100, 0},
      {Nested(101), 100, Nested(101).find("1")},
      // Not JSON: Validate's error, when the scan got that far.
      {"[1,]", 5, 0},
      {"[[1]] x", 5, 0},
      {"[[[", 5, 0},
      {"{\"a\" 1}", 5, 0},
      {"", 5, 0},
      // Too deep before the text goes wrong: the bound is what is reported.
      {"[[[x", 2, 3},
  };
  for (const Case& c : cases) {
    Error err = ValidateNesting(c.text, c.max_depth);
    const std::string where = c.text.substr(0, 60) + " / " + std::to_string(c.max_depth);
    if (c.nesting_offset == 0) {
      Error want = Validate(c.text);
      EXPECT_EQ(err ? err.Message() : "", want ? want.Message() : "") << where;
      if (want) {
        ASSERT_NE(err.As<SyntaxError>(), nullptr) << where;
      }
      continue;
    }
    const auto* nesting = err.As<NestingError>();
    ASSERT_NE(nesting, nullptr) << where << ": " << (err ? err.Message() : "no error");
    EXPECT_EQ(nesting->max_depth(), c.max_depth) << where;
    EXPECT_EQ(nesting->offset(), c.nesting_offset) << where;
    EXPECT_EQ(err.Message(), "json: nested deeper than " + std::to_string(c.max_depth) +
                                 " levels (offset " + std::to_string(c.nesting_offset) + ")")
        << where;
  }
}

// Ten million levels are refused at the first level past the bound, without a
// level of state per bracket beyond the scanner's own.
TEST(ValidateNestingTest, VeryDeepTextStopsAtTheBound) {
  const std::string deep(10'000'000, '[');
  Error err = ValidateNesting(deep, 10000);
  const auto* nesting = err.As<NestingError>();
  ASSERT_NE(nesting, nullptr);
  EXPECT_EQ(nesting->offset(), 10001u);
}

}  // namespace
}  // namespace nvjson
