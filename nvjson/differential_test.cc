// Checks the reader and the encoder against nlohmann-json on generated valid documents:
// both must accept them, decode them to the same values, and read our encoding back
// as the same value.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "nvjson/encoder.h"
#include "nvjson/parser.h"
#include "nvjson/scanner.h"

namespace nvjson {
namespace {

// Generates valid JSON with whitespace, escapes, non-ASCII text, repeated names and
// numbers of every shape.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    Ws(&out);
    Val(&out, 0);
    Ws(&out);
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void Ws(std::string* out) {
    static const char* kWs[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    out->append(kWs[Pick(7)]);
  }

  void Str(std::string* out) {
    static const char* kPieces[] = {"a",
                                    "key",
                                    "Z",
                                    " ",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\n",
                                    "\\t",
                                    "\\u00e9",
                                    "\\u20AC",
                                    "\\ud83d\\ude00",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "<",
                                    ">",
                                    "&",
                                    "\xE2\x80\xA8",
                                    "\\u0000",
                                    "\\b\\f\\r"};
    out->push_back('"');
    int n = Pick(6);
    for (int i = 0; i < n; ++i) out->append(kPieces[Pick(21)]);
    out->push_back('"');
  }

  void Num(std::string* out) {
    static const char* kNums[] = {"0",
                                  "-0",
                                  "1",
                                  "-17",
                                  "12.5",
                                  "1e21",
                                  "1E-7",
                                  "0.000001",
                                  "3.0e+2",
                                  "123456789",
                                  "9007199254740993",
                                  "-9007199254740993",
                                  "1.5e300",
                                  "4.9e-324",
                                  "2.2250738585072014e-308",
                                  "0.1",
                                  "1e-400",
                                  "18446744073709551615",
                                  "100000000000000000000"};
    out->append(kNums[Pick(19)]);
  }

  void Val(std::string* out, int depth) {
    int kind = depth > 5 ? Pick(4) : Pick(7);
    switch (kind) {
      case 0:
        Str(out);
        break;
      case 1:
        Num(out);
        break;
      case 2:
        out->append(Pick(2) ? "true" : "false");
        break;
      case 3:
        out->append("null");
        break;
      case 4:
      case 5: {
        out->push_back('{');
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out->push_back(',');
          Ws(out);
          if (Pick(3) == 0) {
            out->append(Pick(2) ? "\"dup\"" : "\"DUP\"");
          } else {
            Str(out);
          }
          Ws(out);
          out->push_back(':');
          Ws(out);
          Val(out, depth + 1);
          Ws(out);
        }
        out->push_back('}');
        break;
      }
      default: {
        out->push_back('[');
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out->push_back(',');
          Ws(out);
          Val(out, depth + 1);
          Ws(out);
        }
        out->push_back(']');
      }
    }
  }

  std::mt19937 rng_;
};

// Compares our value with nlohmann's: numbers as doubles (our big integers by digits).
::testing::AssertionResult Same(const Value& ours, const nlohmann::json& theirs) {
  using K = Value::Kind;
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
      if (ours.is_big_integer() && (theirs.is_number_integer())) {
        if (theirs.dump() == ours.as_number().text) return ::testing::AssertionSuccess();
        break;
      }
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
  Generator gen(20261214);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.Document();
    SCOPED_TRACE(doc);
    ASSERT_TRUE(nlohmann::json::accept(doc));
    ASSERT_TRUE(Valid(doc));

    nlohmann::json theirs = nlohmann::json::parse(doc);
    Value ours;
    ASSERT_FALSE(Parse(doc, &ours));
    ASSERT_TRUE(Same(ours, theirs));

    // Our compact form and our encoding read back as the same document.
    std::string compact;
    ASSERT_FALSE(Compact(doc, &compact));
    EXPECT_EQ(nlohmann::json::parse(compact), theirs);
    std::string html;
    ASSERT_FALSE(Compact(doc, &html, true));
    EXPECT_EQ(nlohmann::json::parse(html), theirs);
    Result<std::string> encoded = Encode(ours);
    ASSERT_TRUE(encoded.ok());
    ASSERT_TRUE(Same(ours, nlohmann::json::parse(*encoded)));
  }
}

TEST(DifferentialTest, RefusesWhatNlohmannRefuses) {
  const char* bad[] = {"",           "[",   "{\"a\"}",   "[1,]", "01",      "1.",
                       ".5",         "+1",  "[1 2]",     "nul",  "\"\\x\"", "\"\t\"",
                       "{\"a\":1,}", "[]]", "\"\\ud800", "{,}",  "1e",      "-"};
  for (const char* doc : bad) {
    EXPECT_FALSE(nlohmann::json::accept(doc)) << doc;
    EXPECT_FALSE(Valid(doc)) << doc;
  }
}

}  // namespace
}  // namespace nvjson
