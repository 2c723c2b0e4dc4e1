/*
 * Tests the key generator from expression to key. It covers parse errors with their offsets and
 * keys built from literals, fields, counters and UUIDs. It also checks how field values become
 * text, the refusal of non-UTF-8 text and over-long keys, and counters shared across threads. Doc
 * parses a JSON object for Next, and Keys turns a run of Next calls into strings, with failures
 * written as "error: " plus the message, so each expectation compares plain text.
 */
#include "backup/utils/keygen/keygen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "nvjson/parser.h"

namespace backup::utils::keygen {
namespace {

nvjson::Object Doc(std::string_view json) {
  nvjson::Object doc;
  // A parse failure is a non-fatal expectation, so the test goes on with whatever the object
  // holds.
  Error err = nvjson::ParseObject(json, &doc);
  EXPECT_FALSE(err) << err.Message();
  return doc;
}

TEST(KeyGenParseTest, EmptyExpression) {
  auto gen = CreateKeyGenerator("");
  ASSERT_FALSE(gen.ok());
  // The empty case has its own error type rather than a KeyGenExpressionError with an offset.
  EXPECT_NE(gen.error().As<KeyGenEmptyExprError>(), nullptr);
  EXPECT_EQ(gen.error().Message(), "Key generator contains an empty expression");
}

TEST(KeyGenParseTest, ExpressionErrors) {
  // Twenty nines exceed 18446744073709551615, the largest uint64_t, so from_chars reports them out
  // of range.
  const std::string nines(20, '9');
  struct Case {
    std::string expr;
    int64_t index;
    std::string reason;
  } cases[] = {
      {"key::%name", 10, "unclosed field at end of expression"},
      {"%name", 5, "unclosed field at end of expression"},
      {"%a%%", 4, "unclosed field at end of expression"},
      {"%a##", 4, "unclosed field at end of expression"},
      {"abc%", 4, "start of field at end of expression"},
      {"abc#", 4, "start of generator at end of expression"},
      {"a%%b#", 5, "start of generator at end of expression"},
      {"%a#b%", 2, "attempting to start a generator inside a field"},
      {"%ab#", 3, "attempting to start a generator inside a field"},
      {"#a%b#", 2, "attempting to start a field inside a generator"},
      {"#UUID%", 5, "attempting to start a field inside a generator"},
      {"#UUID", 5, "unclosed generator at end of expression"},
      {"#a##", 4, "unclosed generator at end of expression"},
      {"#a%%", 4, "unclosed generator at end of expression"},
      {"#FOO#", 1, "invalid generator"},
      {"#mono_incr#", 1, "invalid generator"},
      {"#uuid#", 1, "invalid generator"},
      {"#MONO_INCR##UUID#", 1, "invalid generator"},
      {"#MONO_INCR[]#", 1, "invalid generator"},
      {"#MONO_INCR[-1]#", 1, "invalid generator"},
      {"#MONO_INCR[1]x#", 1, "invalid generator"},
      {"x-#FOO#", 3, "invalid generator"},
      {"#MONO_INCR[" + nines + "]#", 11, "unable to parse MONO_INCR start point " + nines},
      {"ab#MONO_INCR[18446744073709551616]#", 13,
       "unable to parse MONO_INCR start point 18446744073709551616"},
  };
  // Offsets trace the parser. In "key::%name" the literal ends at 5 and the field runs off the
  // end, failing at 10. In "%a%%" the escaped pair cannot close the field. In "x-#FOO#" the
  // generator opens at 2 and is refused at 3. In "#MONO_INCR##UUID#" the doubled '#' is an escape,
  // so the whole text is one invalid generator.
  for (const auto& c : cases) {
    auto gen = CreateKeyGenerator(c.expr);
    ASSERT_FALSE(gen.ok()) << c.expr;
    const auto* e = gen.error().As<KeyGenExpressionError>();
    ASSERT_NE(e, nullptr) << c.expr;
    EXPECT_EQ(e->index(), c.index) << c.expr;
    EXPECT_EQ(e->reason(), c.reason) << c.expr;
    // The message puts the same offset and reason that the accessors give into a fixed sentence.
    EXPECT_EQ(gen.error().Message(),
              "Error in key expression at char " + std::to_string(c.index) + ", " + c.reason);
  }
}

// Keys made for successive documents.
std::vector<std::string> Keys(const std::string& expr, const std::string& json, int count = 1) {
  auto gen = CreateKeyGenerator(expr);
  EXPECT_TRUE(gen.ok()) << expr << ": " << gen.error().Message();
  std::vector<std::string> out;
  // On a parse failure the list stays empty, so any ElementsAre check on it fails.
  if (!gen.ok()) return out;
  nvjson::Object doc = Doc(json);
  for (int i = 0; i < count; ++i) {
    // The same document is used for every call, so only counters and UUIDs change between keys.
    auto key = gen.value()->Next(doc);
    out.push_back(key.ok() ? key.value() : "error: " + key.error().Message());
  }
  return out;
}

TEST(KeyGenNextTest, KeysFromExpressions) {
  using ::testing::ElementsAre;
  EXPECT_THAT(Keys("100%%", "{}"), ElementsAre("100%"));
  EXPECT_THAT(Keys("a##b", "{}"), ElementsAre("a#b"));
  // Two passes: "a####b" loses one '#' per pair, giving "a##b", and "%%%%" gives "%%".
  EXPECT_THAT(Keys("a####b%%%%", "{}"), ElementsAre("a##b%%"));
  // Inside a field "%%" is an escaped percent, so the name looked up is "a%b" and field "a" is not
  // used.
  EXPECT_THAT(Keys("%a%%b%", R"({"a%b":"v","a":"no"})"), ElementsAre("v"));
  EXPECT_THAT(Keys("%x##y%", R"({"x#y":"hash"})"), ElementsAre("hash"));
  // At the start of a part "%%" opens and closes a field, so the name is empty and is looked up as
  // such.
  EXPECT_THAT(Keys("%%", R"({"":"empty name"})"), ElementsAre("empty name"));
  // The empty name leaves two spaces in the message.
  EXPECT_THAT(Keys("%%", R"({"a":1})"),
              ElementsAre("error: Key generation for document failed, field with  does not exist "
                          "in document"));
  EXPECT_THAT(Keys("key::%name%::#MONO_INCR#", R"({"name":"bob"})", 3),
              ElementsAre("key::bob::1", "key::bob::2", "key::bob::3"));
  EXPECT_THAT(Keys("#MONO_INCR[100]#", "{}", 3), ElementsAre("100", "101", "102"));
  // "[0]" and "[1]" both store 0, so both start at 1.
  EXPECT_THAT(Keys("#MONO_INCR[0]#", "{}", 2), ElementsAre("1", "2"));
  EXPECT_THAT(Keys("#MONO_INCR[1]#", "{}", 2), ElementsAre("1", "2"));
  EXPECT_THAT(Keys("#MONO_INCR#", "{}", 2), ElementsAre("1", "2"));
  // Each counter part has its own counter.
  EXPECT_THAT(Keys("#MONO_INCR#-#MONO_INCR[10]#", "{}", 2), ElementsAre("1-10", "2-11"));
  // The largest start is stored one lower and reaches its own value on the first add, without
  // wrapping.
  EXPECT_THAT(Keys("#MONO_INCR[18446744073709551615]#", "{}"), ElementsAre("18446744073709551615"));
  // Fields are top-level only and matched by exact name.
  EXPECT_THAT(Keys("%a.b%", R"({"a":{"b":1},"a.b":"dotted"})"), ElementsAre("dotted"));
  EXPECT_THAT(Keys("%Name%", R"({"name":"x"})"),
              ElementsAre("error: Key generation for document failed, field with Name does not "
                          "exist in document"));
}

TEST(KeyGenNextTest, FieldValuesAsText) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {R"("text")", "text"},
      {R"("caf\u00e9 \ud800")", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"true", "true"},
      {"false", "false"},
      {"12", "12"},
      {"12.5", "12.5"},
      {"-0.25", "-0.25"},
      {"4.5e3", "4500"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"9007199254740993", "9007199254740993"},
      // Beyond 2^53 an integer keeps its exact digits, so distinct ids stay distinct.
      {"18446744073709551619", "18446744073709551619"},
      {"-18446744073709551619", "-18446744073709551619"},
      {"null",
       "error: Key generation for document failed, field with f does not exist in "
       "document"},
      {"{}", "error: Key generation for document failed, Unknown type to convert: object"},
      {"[1]", "error: Key generation for document failed, Unknown type to convert: array"},
      {R"("")", "error: Key generation for document failed, Generated key is empty string"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Keys("%f%", std::string(R"({"f":)") + c.value + "}"),
                ::testing::ElementsAre(c.text))
        << c.value;
  }
}

TEST(KeyGenNextTest, ErrorsAreTypedAndTheRunGoesOn) {
  auto gen = CreateKeyGenerator("k-%id%");
  ASSERT_TRUE(gen.ok());
  // The bad document fails with a KeyGenError whose reason is the bare text, without the message's
  // prefix.
  auto bad = gen.value()->Next(Doc(R"({"id":{"x":1}})"));
  ASSERT_FALSE(bad.ok());
  const auto* e = bad.error().As<KeyGenError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason(), "Unknown type to convert: object");
  // The same generator keys the next document, so one failure does not spoil it.
  auto good = gen.value()->Next(Doc(R"({"id":7})"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "k-7");
  // Values built in code (CSV rows with inferred types) convert the same way.
  nvjson::Object row;
  // A uint64_t value set directly converts to its exact digits.
  row.Set("id", nvjson::Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(gen.value()->Next(row).value(), "k-18446744073709551615");
}

// Text that is not UTF-8 cannot become a key: the loaders' decode keeps it as written
// (JSON), a CSV cell is its bytes. Valid text, however many bytes per character, can.
TEST(KeyGenNextTest, FieldTextThatIsNotUtf8CannotBeKeyed) {
  const std::string refused =
      "error: Key generation for document failed, field with id holds text that is not valid "
      "UTF-8";
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"M\xFCller", refused},                      // Latin-1
      {"\xED\xA0\x80", refused},                   // lone high surrogate
      {"x\xED\xB0\x80", refused},                  // lone low surrogate
      {"\xC0\xAF", refused},                       // overlong
      {"\xE0\x80\xAF", refused},                   // overlong
      {"\xE2\x82", refused},                       // truncated
      {"ab\xF0\x9F\x98", refused},                 // truncated at the end
      {"\x80", refused},                           // stray continuation
      {"\xF4\x90\x80\x80", refused},               // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "k-\xF0\x9F\x98\x80"},  // a surrogate pair's character
      {"M\xC3\xBCller", "k-M\xC3\xBCller"},        // two bytes
      {"\xE2\x82\xAC", "k-\xE2\x82\xAC"},          // three bytes
      {"\xEF\xBF\xBD", "k-\xEF\xBF\xBD"},          // U+FFFD itself is text
  };
  auto gen = CreateKeyGenerator("k-%id%");
  ASSERT_TRUE(gen.ok());
  for (const Case& c : cases) {
    nvjson::Object doc;
    // Set keeps the raw bytes, so the UTF-8 check sees them with no JSON parser in between.
    doc.Set("id", nvjson::Value(c.text));
    auto key = gen.value()->Next(doc);
    // Valid text of one to four bytes per character passes unchanged; every malformed sequence
    // gives the same refusal.
    EXPECT_EQ(key.ok() ? key.value() : "error: " + key.error().Message(), c.key) << c.text;
    if (!key.ok()) {
      // Refusals are KeyGenError, so a document that cannot be keyed is told apart from a bad
      // expression.
      EXPECT_NE(key.error().As<KeyGenError>(), nullptr);
    }
  }
}

// A cluster stores keys of at most 250 bytes: a longer one is refused with its length.
TEST(KeyGenNextTest, KeysLongerThanAClusterStoresCannotBeMade) {
  auto gen = CreateKeyGenerator("p::%id%");
  ASSERT_TRUE(gen.ok());
  struct Case {
    size_t field;
    std::string error;
  } cases[] = {
      {247, ""},
      {248,
       "Key generation for document failed, Generated key is 251 bytes long, longer than "
       "the 250 bytes a key may have"},
      {297,
       "Key generation for document failed, Generated key is 300 bytes long, longer than "
       "the 250 bytes a key may have"},
      {69997,
       "Key generation for document failed, Generated key is 70000 bytes long, longer "
       "than the 250 bytes a key may have"},
  };
  // The prefix "p::" adds 3 bytes. A 247-byte field gives exactly 250 and passes, while 248 gives
  // 251 and is refused with that length.
  for (const Case& c : cases) {
    nvjson::Object doc;
    doc.Set("id", nvjson::Value(std::string(c.field, 'k')));
    auto key = gen.value()->Next(doc);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().Message();
      EXPECT_EQ(key.value(), "p::" + std::string(c.field, 'k'));
    } else {
      ASSERT_FALSE(key.ok()) << c.field;
      EXPECT_NE(key.error().As<KeyGenError>(), nullptr);
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
  // The limit itself is allowed; one byte more is the first refusal.
  EXPECT_FALSE(CheckKeyLength(std::string(250, 'k')));
  EXPECT_EQ(CheckKeyLength(std::string(251, 'k')).Message(),
            "Key generation for document failed, Generated key is 251 bytes long, longer than the "
            "250 bytes a key may have");
}

TEST(KeyGenNextTest, UuidParts) {
  auto gen = CreateKeyGenerator("u::#UUID#");
  ASSERT_TRUE(gen.ok());
  std::set<std::string> seen;
  // Fifty keys from one part must all differ. Each is the 3-byte prefix plus 36 characters, and
  // the regex fixes the version digit at 4 and the variant digit to 8, 9, a or b.
  for (int i = 0; i < 50; ++i) {
    auto key = gen.value()->Next(nvjson::Object());
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().size(), 3u + 36u);
    std::string uuid = key.value().substr(3);
    EXPECT_THAT(uuid, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// All loader threads share one generator: every key gets its own number.
TEST(KeyGenConcurrencyTest, CountersAreSharedByAllThreads) {
  auto gen = CreateKeyGenerator("%p%-#MONO_INCR[5]#");
  ASSERT_TRUE(gen.ok());
  // Eight threads of 500 keys each, with start 5, must use exactly the numbers 5 to 4004.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      nvjson::Object doc;
      doc.Set("p", nvjson::Value("t"));
      for (int i = 0; i < kEach; ++i) {
        auto key = gen.value()->Next(doc);
        // Every failure becomes "error", which the set would merge into one, so the size check
        // catches failures too.
        keys[t].push_back(key.ok() ? key.value() : "error");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& k : keys) all.insert(k.begin(), k.end());
  // The size shows no number was handed out twice; the loop then shows none was skipped.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (int n = 5; n < 5 + kThreads * kEach; ++n) {
    EXPECT_TRUE(all.count("t-" + std::to_string(n))) << n;
  }
}

}  // namespace
}  // namespace backup::utils::keygen
