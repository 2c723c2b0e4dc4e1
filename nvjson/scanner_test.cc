/*
 * Checks the in-memory scanner against fixed expectations: Compact's output and its failure
 * behaviour, Validate's exact error texts, acceptance of every kind of value, very deep and mixed
 * nesting, and agreement of CompactObjectInPlace with ParseObject and Compact. Tables of cases
 * drive each test, and every case is checked on its own.
 */
#include "nvjson/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

// An empty `out` marks an input that must be refused.
struct CompactCase {
  std::string in;
  std::string out;
};

TEST(CompactTest, RemovesWhitespaceOutsideStringsOnly) {
  const CompactCase cases[] = {
      {"{}", "{}"},
      {" { \"a\" : 1 , \"b\" : [ 1 , 2 ] } \n", "{\"a\":1,\"b\":[1,2]}"},
      {"\"a  b\\t \\\" c\"", "\"a  b\\t \\\" c\""},
      {"[ 1e5 , -0.5E-3 , true , false , null ]", "[1e5,-0.5E-3,true,false,null]"},
      {"{\"x\":\"<&>\"}", "{\"x\":\"<&>\"}"},
      {"\"\\u00e9\xc3\xa9\xff\"", "\"\\u00e9\xc3\xa9\xff\""},  // invalid UTF-8 kept byte for byte
      {"\r\n\t 007", ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that Compact appends on success and leaves the string
    // untouched on failure.
    std::string out = "prefix";
    Error e = Compact(c.in, &out);
    if (c.out.empty()) {
      EXPECT_TRUE(e) << c.in;
      EXPECT_EQ(out, "prefix");
    } else {
      EXPECT_FALSE(e) << c.in << ": " << e.Message();
      EXPECT_EQ(out, "prefix" + c.out);
    }
  }
}

TEST(CompactTest, EscapesHtmlWhenAsked) {
  std::string out;
  // Only the three ASCII bytes and U+2028/U+2029 are escaped; the last three-byte UTF-8 character
  // is another one and passes through raw.
  ASSERT_FALSE(Compact("{ \"a<\" : \"&>\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\" }", &out, true));
  EXPECT_EQ(out, "{\"a\\u003c\":\"\\u0026\\u003e\\u2028\\u2029\xe2\x82\xac\"}");
}

struct ErrorCase {
  std::string in;
  std::string message;
};

TEST(ValidateTest, ReportsThePlatformTexts) {
  // Each case pins the reader's exact message. "nul" ends before the literal is complete, so it is
  // an end-of-input error rather than a bad character. In "01" the leading zero is a whole number,
  // so '1' comes after the top-level value. A control byte is quoted in its escaped form.
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{bad\n", "invalid character 'b' looking for beginning of object key string"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Error e = Validate(c.in);
    ASSERT_TRUE(e) << c.in;
    // The error must be a SyntaxError, not just any error with the right text.
    EXPECT_NE(e.As<SyntaxError>(), nullptr);
    EXPECT_EQ(e.Message(), c.message) << c.in;
    EXPECT_FALSE(Valid(c.in));
  }
}

TEST(ValidateTest, AcceptsEveryKindOfValue) {
  // A lone surrogate escape and invalid UTF-8 bytes are both accepted: validation checks structure
  // and escapes, not the encoding of string contents.
  for (const char* s : {"0", "-0", "1.5e-10", "\"\"", "[]", "{}", "[[[]]]", "{\"\":{\"\":[]}}",
                        " null ", "\"\\ud800\"", "\"\xff\xfe\""}) {
    EXPECT_TRUE(Valid(s)) << s;
  }
}

TEST(ValidateTest, DeepNestingIsBoundedOnlyByMemory) {
  // A million levels exercise the scanner's non-recursive depth tracking.
  const size_t depth = 1000000;
  std::string doc(depth, '[');
  doc.append(depth, ']');
  EXPECT_TRUE(Valid(doc));
  std::string out;
  ASSERT_FALSE(Compact(doc, &out));
  EXPECT_EQ(out, doc);
  // Dropping the last ']' leaves one level open, so the input ends inside a value.
  doc.pop_back();
  EXPECT_EQ(Validate(doc).Message(), "unexpected end of JSON input");
}

// The scanner keeps a bit per open container, kept apart in words of 64: arrays and
// objects mixed at every depth around those edges close with their own brackets only.
TEST(ValidateTest, MixedNestingClosesEachContainerWithItsOwnBracket) {
  // Depths sit on both sides of each multiple of 64, where the per-level bits move to a new word.
  for (size_t depth : {1, 63, 64, 65, 127, 128, 129, 1000}) {
    // Level i is an object when i % 3 == 0 (its member named "k"), else an array.
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
      open += i % 3 == 0 ? "{\"k\":" : "[";
      close.insert(0, i % 3 == 0 ? "}" : "]");
    }
    const std::string doc = open + "1" + close;
    EXPECT_TRUE(Valid(doc)) << depth;
    for (size_t at : {size_t{0}, depth / 2, depth - 1}) {
      // The closer of level `at` swapped for the other kind.
      std::string bad = doc;
      // The closers start right after the "1" at open.size(), and close[j] ends level depth-1-j,
      // so level `at` is at offset depth-1-at. For example, with depth 1 and at 0 the offset is
      // open.size()+1.
      char& c = bad[open.size() + 1 + (depth - 1 - at)];
      // Only the bracket kind is swapped, so the depth count still balances and only kind matching
      // can reject it.
      c = c == '}' ? ']' : '}';
      EXPECT_FALSE(Valid(bad)) << depth << " " << at;
    }
  }
}

// CompactObjectInPlace refuses what ParseObject refuses, with the same message, and
// otherwise leaves what Compact writes.
TEST(CompactObjectInPlaceTest, AgreesWithTheDecoderAndTheCompactor) {
  // The cases mix numbers beyond the double range at several depths, an underflowing exponent, a
  // syntax error alongside a too-big number, non-object kinds, truncated and empty input, and raw
  // invalid UTF-8 next to U+2028.
  const char* const cases[] = {
      "{}",
      " { \"a\" : 1 , \"b\" : [ 1 , { \"c\" : null } ] } \n",
      "null",
      "  null\t",
      "{\"big\":1e400}",
      "{\"deep\":[[1E+999]]}",
      "{\"ok\":1e308,\"neg\":-2.5E-400}",
      "{\"big\":1e400,}",  // the syntax error wins over the number
      "{ \"a\" : 1e400 , \"b\" : 2e400 }",
      "{\"n\": 1 ,  \"long\" : \"0123456789abcdef0123456789abcdef\" ,\"k\" :\t[ 1 ,2 ] }",
      "[1,2]",
      "\"text\"",
      "true",
      "false",
      "-7",
      "1e400",
      "{\"a\":1",
      "",
      "{\"s\":\"\xff\u2028\"}",
  };
  for (const char* in : cases) {
    Object object;
    bool parsed_null = false;
    const Error parse_error = ParseObject(in, &object, &parsed_null);
    std::string out = in;
    bool is_null = false;
    const Error error = CompactObjectInPlace(&out, &is_null);
    // Both refuse or both accept; on refusal the messages must match exactly.
    ASSERT_EQ(static_cast<bool>(error), static_cast<bool>(parse_error)) << in;
    if (error) {
      EXPECT_EQ(error.Message(), parse_error.Message()) << in;
      continue;
    }
    std::string compact;
    // On success the in-place result must equal Compact of the original text, and the null flags
    // must agree.
    ASSERT_FALSE(Compact(in, &compact)) << in;
    EXPECT_EQ(out, compact) << in;
    EXPECT_EQ(is_null, parsed_null) << in;
  }
}

}  // namespace
}  // namespace nvjson
