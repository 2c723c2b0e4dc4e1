/*
 * Checks Parse and ParseObject against expected Values: every kind decodes, a repeated name keeps
 * its first position and last value on both the short and hashed paths, invalid text becomes
 * U+FFFD, out-of-range numbers fail unless a syntax error is also present, integers beyond 2^53
 * are flagged, ParseObject refuses non-objects, deep nesting survives parse, copy and comparison,
 * and a reused Parser carries nothing between calls.
 */
#include "nvjson/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

TEST(ParserTest, DecodesEveryKind) {
  Result<Value> v =
      Parse(R"( {"s":"x","n":-1.5e2,"t":true,"f":false,"z":null,"a":[1,"2",[]],"o":{}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].name, "s");
  EXPECT_EQ(o.Find("s")->as_string(), "x");
  EXPECT_EQ(o.Find("n")->as_double(), -150);
  EXPECT_EQ(o.Find("n")->as_number().text, "-1.5e2");
  EXPECT_TRUE(o.Find("t")->as_bool());
  EXPECT_FALSE(o.Find("f")->as_bool());
  EXPECT_TRUE(o.Find("z")->is_null());
  EXPECT_EQ(o.Find("a")->as_array().size(), 3u);
  EXPECT_TRUE(o.Find("o")->as_object().empty());
  EXPECT_EQ(o.Find("missing"), nullptr);
}

TEST(ParserTest, LastDuplicateWinsInPlaceOfTheFirst) {
  // "b" stays at index 0, where it first appeared, holding 3, the value of its second occurrence.
  Result<Value> v = Parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].name, "b");
  EXPECT_EQ(o[0].value.as_double(), 3);
  EXPECT_EQ(o[1].name, "a");

  // Many members take the hashed path.
  std::string doc = "{";
  // 100 members over 40 names pass the 16-member limit of the linear path; k0 occurs at i = 0, 40
  // and 80, so it keeps 80.
  for (int i = 0; i < 100; ++i)
    doc += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Turns the trailing comma into the closing brace.
  doc.back() = '}';
  v = Parse(doc);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->as_object().size(), 40u);
  EXPECT_EQ(v->as_object()[0].name, "k0");
  EXPECT_EQ(v->as_object()[0].value.as_double(), 80);
}

struct StringCase {
  std::string json;
  std::string text;
};

TEST(ParserTest, StringsReplaceInvalidTextWithU_FFFD) {
  const std::string r = "\xEF\xBF\xBD";
  // In these cases each byte outside a valid sequence yields one U+FFFD, so \xE2\x82 gives two and
  // the encoded surrogate three, while a lone or misordered surrogate escape gives one each.
  const StringCase cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", r},
      {R"("\ude00\ud83d")", r + r},
      {R"("\ud83dx")", r + "x"},
      {R"("\ud83d\u0041")", r + "A"},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a" + r + "b"},
      {"\"\xC3\"", r},
      {"\"\xE2\x82\"", r + r},
      {"\"\xED\xA0\x80\"", r + r + r},  // an encoded surrogate is not UTF-8
      {"\"\xC0\xAF\"", r + r},          // nor is an overlong form
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(v->as_string(), c.text) << c.json;
  }
}

TEST(ParserTest, NumbersBeyondTheDoubleRangeFail) {
  Result<Value> v = Parse("[1, 1e400]");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().As<TypeError>(), nullptr);
  EXPECT_EQ(v.error().Message(), "json: cannot unmarshal number 1e400 into value of type float64");
  // A syntax error anywhere wins over the number.
  v = Parse("[1e400, x]");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().As<SyntaxError>(), nullptr);
  // 1e-400 underflows to zero and is accepted.
  v = Parse("1e-400");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_double(), 0);
}

TEST(ParserTest, BigIntegersKeepTheirDigits) {
  // 9007199254740993 is 2^53 + 1; 2^53 itself, an exponent literal and a small integer are not big
  // integers.
  Result<Value> v = Parse("[9007199254740993, 9007199254740992, 1e300, 12]");
  ASSERT_TRUE(v.ok());
  const Array& a = v->as_array();
  EXPECT_TRUE(a[0].is_big_integer());
  EXPECT_EQ(a[0].as_number().text, "9007199254740993");
  EXPECT_FALSE(a[1].is_big_integer());
  EXPECT_FALSE(a[2].is_big_integer());
  EXPECT_FALSE(a[3].is_big_integer());
}

TEST(ParserTest, ParseObjectRefusesOtherKinds) {
  Object o;
  bool is_null = false;
  EXPECT_FALSE(ParseObject(R"({"a":1})", &o, &is_null));
  EXPECT_EQ(o.size(), 1u);
  EXPECT_FALSE(is_null);
  EXPECT_FALSE(ParseObject("null", &o, &is_null));
  EXPECT_TRUE(is_null);
  EXPECT_TRUE(o.empty());
  for (const char* s : {"[]", "1", "\"x\"", "true"}) {
    Error e = ParseObject(s, &o);
    ASSERT_TRUE(e) << s;
    EXPECT_NE(e.As<TypeError>(), nullptr);
  }
  EXPECT_EQ(ParseObject("[1]", &o).Message(),
            "json: cannot unmarshal array into value of type object");
  EXPECT_NE(ParseObject("{bad", &o).As<SyntaxError>(), nullptr);
}

TEST(ParserTest, DeepDocumentsParseCopyAndDestroyWithoutRecursion) {
  const size_t depth = 200000;
  std::string doc;
  // Each step opens an object and an array, so the document nests 400000 levels; the copy and
  // comparison go just as deep.
  for (size_t i = 0; i < depth; ++i) doc += "{\"a\":[";
  for (size_t i = 0; i < depth; ++i) doc += "]}";
  Result<Value> v = Parse(doc);
  ASSERT_TRUE(v.ok());
  Value copy = *v;
  EXPECT_TRUE(copy == *v);
}

TEST(ParserTest, ReusedParserGivesIndependentValues) {
  Parser parser;
  Value a, b;
  ASSERT_FALSE(parser.Parse(R"({"x":[1,2]})", &a));
  ASSERT_FALSE(parser.Parse(R"(["y"])", &b));
  EXPECT_EQ(a.Find("x")->as_array().size(), 2u);
  EXPECT_EQ(b.as_array()[0].as_string(), "y");
  // A failed parse leaves nothing behind that changes the next result.
  EXPECT_TRUE(parser.Parse("[1,", &a));
  ASSERT_FALSE(parser.Parse("3", &a));
  EXPECT_EQ(a.as_double(), 3);
}

}  // namespace
}  // namespace nvjson
