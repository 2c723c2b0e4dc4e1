// ObjectReencoder against the document model it stands in for: ParseObject, Object::Set
// and Encode must give the same bytes, refuse the same texts with the same errors, and
// take null alike, on tricky documents and on generated ones; documents nested millions
// of levels deep are re-encoded without building them.

#include "nvjson/object_reencoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvjson/encoder.h"
#include "nvjson/json_generator_for_test.h"
#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

struct Outcome {
  std::string out;
  std::string error;  // empty when none
  bool is_null = false;
};

// What the document model gives.
Outcome ByTree(std::string_view text, std::string_view name, std::string_view value) {
  Outcome o;
  Object object;
  if (Error e = ParseObject(text, &object, &o.is_null)) {
    o.error = e.Message();
    return o;
  }
  if (o.is_null) return o;
  object.Set(std::string(name), Value(value));
  if (Error e = Encode(Value(std::move(object)), &o.out)) o.error = e.Message();
  return o;
}

Outcome ByReencoder(std::string_view text, std::string_view name, std::string_view value) {
  Outcome o;
  o.out = "kept";
  if (Error e = ReencodeWithText(text, name, value, &o.out, &o.is_null)) {
    o.error = e.Message();
    EXPECT_EQ(o.out, "kept") << "output left behind by a refused text";
  }
  EXPECT_EQ(o.out.compare(0, 4, "kept"), 0);
  o.out.erase(0, 4);
  return o;
}

void ExpectSame(std::string_view text, std::string_view name = "id",
                std::string_view value = "k1") {
  const Outcome want = ByTree(text, name, value);
  const Outcome got = ByReencoder(text, name, value);
  EXPECT_EQ(got.error, want.error) << text;
  EXPECT_EQ(got.is_null, want.is_null) << text;
  EXPECT_EQ(got.out, want.out) << text;
}

TEST(ObjectReencoderTest, TrickyDocumentsAsTheDocumentModelWritesThem) {
  const char* docs[] = {
      // Order, repeated names, the member being set.
      R"({})",
      R"( { } )",
      R"({"b":1,"a":2})",
      R"({"id":"old","b":1})",
      R"({"b":1,"id":"old"})",
      R"({"id":1})",
      R"({"id":{"x":[1,2]},"id":2})",
      R"({"a":{"id":1,"c":2}})",
      R"({"a":1,"a":2,"b":3})",
      R"({"a":1,"b":3,"a":2})",
      R"({"b":3,"a":1,"a":2,"a":{"z":1,"y":2}})",
      R"({"a":1,"\u0061":2})",
      R"({"\u0061":1,"a":2})",
      R"({"i\u0064":"escaped name of the set member"})",
      R"({"a":{"b":{"c":{"e":1,"d":2},"a":3},"a":4},"0":[{"z":1,"y":{"q":1,"p":2}},{"x":1}]})",
      R"({"x":[{"b":1,"a":2},{"d":1,"c":2}],"w":{"v":{"u":{}}},"t":[[],[{}],{"s":[]}]})",
      R"({"z":{"only":{"one":{"b":1,"a":2}}},"y":{"only":{"b":1,"a":2}}})",
      // Names in byte order, escaped ones by what they decode to.
      R"({"b":1,"B":2,"é":3,"e":4,"":5,"<":6,"[":7,"\u003c2":8,"\"":9,"\\":10,"\n":11})",
      R"({"\ud83d\ude00":1,"\uffff":2,"\u00ff":3,"\u0000":4,"\u0001":5})",
      "{\"\xff\":1,\"\xef\xbf\xbd\":2,\"\xc3\":3}",
      // Strings.
      R"({"s":"<a href=\"x\">&amp;</a>"})",
      R"({"s":"\u003c\u003e\u0026 \/ \b\f\n\r\t \u0008\u000c\u001f \u00e9\u20ac"})",
      R"({"s":"\ud800 \udc00 \ud800\ud800 \ud83d\ude00 \ud83dx"})",
      "{\"s\":\"\xe2\x80\xa8\xe2\x80\xa9 \xe2\x80\xaa \xc3\xa9 \xf0\x9f\x98\x80\"}",
      "{\"s\":\"\xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 \xc3\"}",
      "{\"s\":\"\xe2\x80\"}",
      R"({"s":"plain text without anything to escape at all, long enough to matter"})",
      // Numbers.
      R"({"n":[0,-0,1,-17,12.5,1e21,1E-7,0.000001,3.0e+2,123456789012345,1234567890123456]})",
      R"({"n":[9007199254740992,9007199254740993,-9007199254740993,9007199254740993.0]})",
      R"({"n":[18446744073709551615,100000000000000000000,1e-400,-1e-400,4.9e-324,1.5e300]})",
      R"({"n":[2.2250738585072014e-308,0.1,1.50,1e2,-0.0,0.0,5e-1,123456789012345678]})",
      R"({"n":[999999999999999,-999999999999999,1000000000000000,99999999999999999999]})",
      // Literals and white space everywhere.
      "\r\n\t {\r\n \"a\" :\ttrue ,\"b\": false , \"c\" : null , \"d\" : [ ] , \"e\" : { } } \n",
      // Not objects.
      "null",
      " null ",
      "[]",
      "[{\"a\":1}]",
      "\"text\"",
      "12",
      "true",
      "false",
      // Not JSON.
      "",
      "   ",
      "{",
      "{\"a\"}",
      "{\"a\":1,}",
      "{\"a\":1}}",
      "{\"a\":1} x",
      "{\"a\":1} {}",
      "{\"a\":[1,2}",
      "{\"a\":\"\x01\"}",
      "{\"a\":nul}",
      "{\"a\":01}",
      "{\"a\":\"\\x\"}",
      "nul",
      // Numbers no double holds, alone and with a syntax error after them.
      R"({"a":1e400})",
      R"({"a":1,"a":1e400})",
      R"({"b":{"c":[-1e999]},"a":2})",
      "[1e400]",
      "{\"a\":1e400,}",
      "1e400",
  };
  for (const char* doc : docs) ExpectSame(doc);
}

TEST(ObjectReencoderTest, TheSetMemberAsTheDocumentModelWritesIt) {
  struct Case {
    std::string text, name, value;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", "", ""},
      {R"({"":1,"a":2})", "", "k"},
      {R"({"b":1})", "a<b>&c", "v<&>"},
      {R"({"b":1})", "a", "line\nbreak \"quoted\" \\ \x01"},
      // Names and keys that are not UTF-8: encoded with U+FFFD, compared by their bytes.
      {"{\"\xff\":1,\"a\":2}", "\xff", "\xfe"},
      {"{\"\xef\xbf\xbd\":1}", "\xff", "k"},
      {R"({"\ufffd":1})", "\xff", "k"},
      {"{\"\xc3\xa9\":1}", "\xc3\xa9", "k"},
      {R"({"\u00e9":1})", "\xc3\xa9", "k"},
      {"{\"\xe2\x80\xa8\":1}", "\xe2\x80\xa8", "\xe2\x80\xa9"},
      {R"({"id":1,"id":2,"id":3})", "id", "key"},
  };
  for (const Case& c : cases) ExpectSame(c.text, c.name, c.value);
}

TEST(ObjectReencoderTest, GeneratedDocumentsAsTheDocumentModelWritesThem) {
  JsonGeneratorForTest gen(20261215, {.object_at_top = true, .unpaired_text = true});
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = gen.Document();
    ExpectSame(doc, i % 3 == 0 ? "a" : "id", "key::" + std::to_string(i));
    if (::testing::Test::HasFailure()) break;
  }
}

// Depth costs no tree: a million levels of arrays, objects of one member, and both
// mixed, with an object of several members at the bottom and on the way.
TEST(ObjectReencoderTest, DeepDocuments) {
  constexpr size_t kDepth = 1'000'000;
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out.append(s);
    return out;
  };
  struct Case {
    std::string open, middle, close, want_middle;
    size_t depth;
  };
  const std::vector<Case> cases = {
      {"[", "{\"b\":1,\"a\":2}", "]", "{\"a\":2,\"b\":1}", kDepth},
      {"{\"a\":", "{\"b\":1,\"a\":2}", "}", "{\"a\":2,\"b\":1}", kDepth / 3},
      {"{\"a\":[", "1", "]}", "1", kDepth / 4},
      {"{\"b\" : 0 , \"a\":", "null", "}", "null", kDepth / 10},
  };
  for (const Case& c : cases) {
    const std::string doc =
        "{\"id\":0,\"x\":" + repeat(c.open, c.depth) + c.middle + repeat(c.close, c.depth) + "}";
    std::string out;
    bool is_null = true;
    ASSERT_FALSE(ReencodeWithText(doc, "id", "k", &out, &is_null)) << c.open;
    EXPECT_FALSE(is_null);
    std::string open = c.open;
    open.erase(std::remove(open.begin(), open.end(), ' '), open.end());
    std::string want;
    if (c.open[0] == '{' && c.open.find(',') != std::string::npos) {
      // Each level's members come out sorted: "a" (the deeper level) before "b".
      want = "{\"id\":\"k\",\"x\":" + repeat("{\"a\":", c.depth) + c.want_middle +
             repeat(",\"b\":0}", c.depth) + "}";
    } else {
      want = "{\"id\":\"k\",\"x\":" + repeat(open, c.depth) + c.want_middle +
             repeat(c.close, c.depth) + "}";
    }
    EXPECT_TRUE(out == want) << c.open << ": " << out.size() << " bytes, want " << want.size();
  }
}

}  // namespace
}  // namespace nvjson
