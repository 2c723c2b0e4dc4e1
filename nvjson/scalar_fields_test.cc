#include "nvjson/scalar_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {
namespace {

const std::vector<std::string> kFields = {"id", "o"};

// Whatever the text, the scalar decode fails exactly as the full one does, and keeps
// the named members the full one has.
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
      R"({"id":"a","x":{"y":[1,{"id":2}],"z":"w"},"n":1e5})",
      R"({"x":[[],[{}]],"id":7,"t":true,"z":null})",
      R"({"\u0069d":"escaped","o":[1,2]})",
      R"({"id":1,"id":{"last":"wins"}})",
      R"({"other":1})",
      R"({})",
      R"([{"id":1}])",
      R"("id")",
      R"({"x":1e400,"id":"a"})",
      R"({"id":"a","x":[1e400]})",
      R"({"x":-1e400,"id":"a" bad})",
      R"({"id":"a","x":{"y":)",
      R"({"id":"a","x":{"y":1]})",
      R"({"x":"\ud800","id":"\xff"})",
  };
  for (const std::string& text : texts) {
    Object all, scalars;
    bool full_null = false, scalars_null = false;
    Error want = ParseObject(text, &all, &full_null);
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
    // The named members, in their places, with their last values.
    Object full;
    for (const Member& m : all) {
      for (const std::string& f : kFields) {
        if (m.name == f) full.Set(m.name, m.value);
      }
    }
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

// Strings keep what they held: the text they spell, or, where they spell none, the
// bytes and surrogates as written, which no valid UTF-8 holds.
TEST(ScalarFieldsTest, StringsThatAreNotTextStayNotText) {
  struct Case {
    std::string json;  // the member's value as written
    std::string text;  // what is kept
    bool valid;        // whether that is UTF-8 text
  } cases[] = {
      {"\"M\xFCller\"", "M\xFCller", false},                     // Latin-1
      {"\"M\xF6ller\"", "M\xF6ller", false},                     // Latin-1
      {R"("\ud800")", "\xED\xA0\x80", false},                    // lone high surrogate
      {R"("x\udc00")", "x\xED\xB0\x80", false},                  // lone low surrogate
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80", false},  // reversed pair
      {R"("\ud800\u0041")",
       "\xED\xA0\x80"
       "A",
       false},                                              // high, then no low
      {"\"\xED\xA0\x80\"", "\xED\xA0\x80", false},          // a surrogate as bytes
      {"\"\xC0\xAF\"", "\xC0\xAF", false},                  // overlong
      {"\"\xE0\x80\xAF\"", "\xE0\x80\xAF", false},          // overlong
      {"\"\xE2\x82\"", "\xE2\x82", false},                  // truncated
      {"\"\xF0\x9F\x98\"", "\xF0\x9F\x98", false},          // truncated
      {"\"\x80\"", "\x80", false},                          // stray continuation
      {"\"\xF4\x90\x80\x80\"", "\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},      // a pair
      {"\"M\xC3\xBCller\"", "M\xC3\xBCller", true},
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {R"("caf\u00e9\t\"")", "caf\xC3\xA9\t\"", true},
      {R"("\ufffd")", "\xEF\xBF\xBD", true},
      {R"("")", "", true},
  };
  for (const Case& c : cases) {
    Object o;
    ASSERT_TRUE(ParseObjectScalarFields("{\"id\":" + c.json + "}", kFields, &o).ok()) << c.json;
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].value.as_string(), c.text) << c.json;
    EXPECT_EQ(IsValidUtf8(o[0].value.as_string()), c.valid) << c.json;
    // Where it spells text, the full decode reads the same text.
    Object full;
    ASSERT_TRUE(ParseObject("{\"id\":" + c.json + "}", &full).ok());
    if (c.valid) {
      EXPECT_EQ(full[0].value.as_string(), c.text) << c.json;
    } else {
      EXPECT_TRUE(IsValidUtf8(full[0].value.as_string())) << c.json;
    }
  }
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
