// Checks the reader and the encoder against nlohmann-json on generated valid documents:
// both must accept them, decode them to the same values, and read our encoding back
// as the same value.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "nvjson/encoder.h"
#include "nvjson/json_generator_for_test.h"
#include "nvjson/parser.h"
#include "nvjson/scanner.h"

namespace nvjson {
namespace {

// Compares our value with nlohmann's: numbers as doubles (our big integers by digits).
::testing::AssertionResult Same(const Value& ours, const nlohmann::json& theirs) {
  using K = Value::Kind;
  // Each case returns success on a match and otherwise breaks to the shared failure at the end,
  // which prints both values.
  switch (ours.kind()) {
    case K::kNull:
      if (theirs.is_null()) return ::testing::AssertionSuccess();
      break;
    case K::kBool:
      if (theirs.is_boolean() && theirs.get<bool>() == ours.as_bool()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case K::kNumber: {
      if (!theirs.is_number()) break;
      // Big integers are compared by text with nlohmann's dump, because two distinct large
      // integers such as 9007199254740992 and 9007199254740993 become the same double.
      if (ours.is_big_integer() && (theirs.is_number_integer())) {
        if (theirs.dump() == ours.as_number().text) return ::testing::AssertionSuccess();
        break;
      }
      // Other numbers, nlohmann's integers included, must compare equal as doubles.
      double d = theirs.get<double>();
      if (d == ours.as_double() || (d == 0 && ours.as_double() == 0)) {
        return ::testing::AssertionSuccess();
      }
      break;
    }
    case K::kString:
      if (theirs.is_string() && theirs.get<std::string>() == ours.as_string()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case K::kArray: {
      if (!theirs.is_array() || theirs.size() != ours.as_array().size()) break;
      for (size_t i = 0; i < theirs.size(); ++i) {
        auto r = Same(ours.as_array()[i], theirs[i]);
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case K::kObject: {
      if (!theirs.is_object() || theirs.size() != ours.as_object().size()) break;
      // The sizes are checked first; then each of our members must be found by name in nlohmann's
      // object and match it recursively.
      for (const Member& m : ours.as_object()) {
        auto it = theirs.find(m.name);
        if (it == theirs.end()) return ::testing::AssertionFailure() << "missing " << m.name;
        auto r = Same(m.value, *it);
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "ours " << *Encode(ours) << " theirs " << theirs.dump();
}

TEST(DifferentialTest, AgreesWithNlohmannOnValidDocuments) {
  // A fixed seed makes every run generate the same documents, so the traced text of a failing
  // document reproduces it.
  JsonGeneratorForTest gen(20261214);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.Document();
    SCOPED_TRACE(doc);
    // Both readers must accept the document before values are compared, so a refusal here is kept
    // apart from a decoding mismatch.
    ASSERT_TRUE(nlohmann::json::accept(doc));
    ASSERT_TRUE(Valid(doc));

    nlohmann::json theirs = nlohmann::json::parse(doc);
    Value ours;
    ASSERT_FALSE(Parse(doc, &ours));
    ASSERT_TRUE(Same(ours, theirs));

    // Our compact form and our encoding read back as the same document.
    std::string compact;
    // The compact text and the variant with the third argument set must both parse under nlohmann
    // to the value of the original document.
    ASSERT_FALSE(Compact(doc, &compact));
    EXPECT_EQ(nlohmann::json::parse(compact), theirs);
    std::string html;
    ASSERT_FALSE(Compact(doc, &html, true));
    EXPECT_EQ(nlohmann::json::parse(html), theirs);
    // Reading our encoding back checks that escaping, key sorting and number layout keep the value
    // unchanged.
    Result<std::string> encoded = Encode(ours);
    ASSERT_TRUE(encoded.ok());
    ASSERT_TRUE(Same(ours, nlohmann::json::parse(*encoded)));
  }
}

TEST(DifferentialTest, RefusesWhatNlohmannRefuses) {
  const char* bad[] = {"",           "[",   "{\"a\"}",   "[1,]", "01",      "1.",
                       ".5",         "+1",  "[1 2]",     "nul",  "\"\\x\"", "\"\t\"",
                       "{\"a\":1,}", "[]]", "\"\\ud800", "{,}",  "1e",      "-"};
  // Asserting that nlohmann refuses each input keeps the list limited to text that both readers
  // must reject.
  for (const char* doc : bad) {
    EXPECT_FALSE(nlohmann::json::accept(doc)) << doc;
    EXPECT_FALSE(Valid(doc)) << doc;
  }
}

}  // namespace
}  // namespace nvjson
