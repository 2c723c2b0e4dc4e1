/*
 * Tests the encoder mostly by parsing JSON text and encoding the result: key order by bytes,
 * number layout, big-integer digits, literal text under keep_number_text, string and name
 * escaping, failure on non-finite numbers, and very deep nesting.
 */
#include "nvjson/encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

// After a failure this returns an empty string, so the caller's EXPECT_EQ also fails instead of
// dereferencing an error result.
std::string Reencode(std::string_view json, EncodeOptions options = {}) {
  Result<Value> v = Parse(json);
  EXPECT_TRUE(v.ok()) << json;
  if (!v.ok()) return "";
  Result<std::string> out = Encode(*v, options);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(EncoderTest, SortsKeysByBytesAtEveryLevel) {
  // Names compare as bytes: uppercase before lowercase, and the multibyte name after every ASCII
  // name.
  EXPECT_EQ(Reencode(R"({ "b" : 1, "a" : {"z":1,"Z":2,"é":3,"e":4}, "B": [ {"y":1,"x":2} ] })"),
            R"({"B":[{"x":2,"y":1}],"a":{"Z":2,"e":4,"z":1,"é":3},"b":1})");
}

TEST(EncoderTest, NumbersInThePlatformLayout) {
  // 18446744073709551616.0 has a fraction part, so it is not kept as a big integer and is written
  // as the shortest double text padded with zeros; -0 keeps its sign.
  EXPECT_EQ(
      Reencode("[7e0, 4.5e3, 1e21, 1e-7, 0.000001, 100, -0, 1E+2, 2.50, 18446744073709551616.0]"),
      "[7,4500,1e+21,1e-7,0.000001,100,-0,100,2.5,18446744073709552000]");
}

TEST(EncoderTest, BigIntegersKeepTheirDigits) {
  // 9007199254740993.0 is not an integer literal, so it passes through a double and becomes
  // 9007199254740992, while the integer literal next to it keeps its digits.
  EXPECT_EQ(
      Reencode(
          R"({"id":9007199254740993,"n":-123456789012345678901234567890,"d":9007199254740993.0})"),
      R"({"d":9007199254740992,"id":9007199254740993,"n":-123456789012345678901234567890})");
  Value big(uint64_t{18446744073709551615u});
  EXPECT_EQ(*Encode(big), "18446744073709551615");
  EXPECT_EQ(*Encode(Value(int64_t{-9007199254740993})), "-9007199254740993");
  EXPECT_EQ(*Encode(Value(int64_t{42})), "42");
  EXPECT_EQ(*Encode(Value(-7LL)), "-7");
  EXPECT_EQ(*Encode(Value(uint16_t{7})), "7");
  EXPECT_EQ(*Encode(Value(9007199254740993ULL)), "9007199254740993");
}

TEST(EncoderTest, KeepNumberTextWritesLiterals) {
  EncodeOptions keep;
  keep.keep_number_text = true;
  // Literals are written as given, with the trailing zeros and exponents that the default layout
  // would rewrite.
  EXPECT_EQ(Reencode("[1.50, 1e2, -0.0]", keep), "[1.50,1e2,-0.0]");
}

TEST(EncoderTest, StringEscapes) {
  Object o;
  o.Set("k", Value(std::string("<a href=\"x\">&</a>\x01\x1f\b\f\n\r\t\\\x7f")));
  EXPECT_EQ(*Encode(Value(o)),
            R"({"k":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u0001\u001f\b\f\n\r\t\\)"
            "\x7f\"}");
  EncodeOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(*Encode(Value("<&>\xE2\x80\xA8"), plain), "\"<&>\\u2028\"");
  EXPECT_EQ(*Encode(Value("\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC")),
            "\"\\u2028\\u2029\xE2\x82\xAC\"");
  // Invalid UTF-8 given to the encoder is replaced, one \ufffd per bad byte.
  EXPECT_EQ(*Encode(Value("a\xFF\xC3(\xED\xA0\x80")), "\"a\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\"");
  // Names are escaped too.
  Object n;
  n.Set("<", Value(1));
  EXPECT_EQ(*Encode(Value(n)), R"({"\u003c":1})");
}

TEST(EncoderTest, DecodedReplacementCharactersAreWrittenAsText) {
  EXPECT_EQ(Reencode("\"\\ud800\xFF\""), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(EncoderTest, NonFiniteNumbersFail) {
  // out starts non-empty to show that a failure removes the partial "[1," and keeps the caller's
  // text.
  std::string out = "keep";
  Error e = Encode(Value(Array{Value(1), Value(std::nan(""))}), &out);
  ASSERT_TRUE(e);
  EXPECT_NE(e.As<UnsupportedValueError>(), nullptr);
  EXPECT_EQ(e.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(Encode(Value(-INFINITY)).error().Message(), "json: unsupported value: -Inf");
}

TEST(EncoderTest, DeepValuesEncodeWithoutRecursion) {
  // The round trip must give back the same brackets at this depth, which holds only when both
  // parsing and encoding work without recursion.
  const size_t depth = 300000;
  std::string doc(depth, '[');
  doc.append(depth, ']');
  EXPECT_EQ(Reencode(doc), doc);
}

TEST(EncoderTest, PlainNumberText) {
  EXPECT_EQ(NumberToPlainText(Number{12, ""}), "12");
  EXPECT_EQ(NumberToPlainText(Number{12.5, ""}), "12.5");
  // Here 1e21 is written as full digits, where Encode would use the exponent form 1e+21.
  EXPECT_EQ(NumberToPlainText(Number{1e21, ""}), "1000000000000000000000");
  EXPECT_EQ(NumberToPlainText(Parse("18446744073709551619")->as_number()), "18446744073709551619");
  // In exponent form the literal is not a big integer literal, so the double is formatted and the
  // trailing digits are lost.
  EXPECT_EQ(NumberToPlainText(Parse("1.8446744073709551619e19")->as_number()),
            "18446744073709552000");
}

}  // namespace
}  // namespace nvjson
