#include "nvjson/scalar_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

const std::vector<std::string> kFields = {"id", "o"};

// Whatever the text, the scalar decode fails exactly as the full one does.
TEST(ScalarFieldsTest, ChecksTheTextAsParseObjectDoes) {
  const std::string texts[] = {
      R"({"id":"a","x":[1,{"y":2}]})",
      R"( {"id" : 1.5e3 , "o" : {"a":[]} } )",
      "null",
      " null ",
      R"([1,2])",
      R"("text")",
      "12",
      "true",
      R"({"id":1} x)",
      R"({"id":1,})",
      R"({"id":[1,2})",
      R"({"id":"a)",
      R"({"x":1e400})",
      R"({"id":1e400})",
      R"({"x":1e400,"y":})",
      R"([1e400])",
      "1e400",
      R"({"id":"\x"})",
      R"({"id":tru})",
      "",
      "   ",
      R"({"a":{"b":{"c":[[[{"d":-0.0}]]]}},"id":false})",
  };
  for (const std::string& text : texts) {
    Object full, scalars;
    bool full_null = false, scalars_null = false;
    Error want = ParseObjectFields(text, kFields, &full, &full_null);
    Error got = ParseObjectScalarFields(text, kFields, &scalars, &scalars_null);
    ASSERT_EQ(got.ok(), want.ok()) << text << ": " << got.Message() << " / " << want.Message();
    if (!want.ok()) {
      EXPECT_EQ(got.Message(), want.Message()) << text;
      const auto* want_syntax = want.As<SyntaxError>();
      const auto* got_syntax = got.As<SyntaxError>();
      ASSERT_EQ(got_syntax != nullptr, want_syntax != nullptr) << text;
      if (want_syntax) {
        EXPECT_EQ(got_syntax->offset(), want_syntax->offset()) << text;
      }
      EXPECT_EQ(got.As<TypeError>() != nullptr, want.As<TypeError>() != nullptr) << text;
      EXPECT_TRUE(scalars.empty()) << text;
      continue;
    }
    EXPECT_EQ(scalars_null, full_null) << text;
    // Scalars as the full decode has them; containers empty, of their kind.
    ASSERT_EQ(scalars.size(), full.size()) << text;
    for (size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(scalars[i].name, full[i].name) << text;
      const Value& v = full[i].value;
      if (v.is_array()) {
        EXPECT_EQ(scalars[i].value, Value(Array())) << text;
      } else if (v.is_object()) {
        EXPECT_EQ(scalars[i].value, Value(Object())) << text;
      } else {
        EXPECT_EQ(scalars[i].value, v) << text;
      }
    }
  }
}

TEST(ScalarFieldsTest, KeepsOnlyNamedMembersLastValueInPlaceOfTheFirst) {
  Object o;
  ASSERT_TRUE(ParseObjectScalarFields(R"({"o":[1],"x":"no","i\u0064":"a","id":"b","n":{"id":3}})",
                                      kFields, &o)
                  .ok());
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].name, "o");
  EXPECT_EQ(o[0].value, Value(Array()));
  EXPECT_EQ(o[1].name, "id");
  EXPECT_EQ(o[1].value, Value("b"));
  // A container named twice, then a scalar: the scalar.
  ASSERT_TRUE(ParseObjectScalarFields(R"({"id":{"a":1},"id":7})", kFields, &o).ok());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].value.as_number().text, "7");
}

// A named member nested a million levels deep is an empty array, built as one.
TEST(ScalarFieldsTest, DeepContainersAreNotBuilt) {
  const size_t depth = 1000000;
  std::string text = "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Object o;
  ASSERT_TRUE(ParseObjectScalarFields(text, kFields, &o).ok());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].value, Value(Array()));
  // As deep at the top, it is refused for its kind alone.
  text = std::string(depth, '[') + std::string(depth, ']');
  Error e = ParseObjectScalarFields(text, kFields, &o);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal array into value of type object");
  EXPECT_TRUE(o.empty());
}

}  // namespace
}  // namespace nvjson
