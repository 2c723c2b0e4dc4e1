/*
 * Builds random valid JSON text by recursive descent. Document wraps a value (or an object when
 * object_at_top is set) in optional whitespace, and Val chooses among strings, numbers, literals,
 * objects and arrays. Obj and arrays recurse with a depth count that, past 5, limits Val to
 * scalars so every document ends. Every choice goes through Pick on the one mt19937, so a seed and
 * options fix the whole sequence of documents. Strings and names are joined from fixed pieces and
 * numbers are taken from a fixed list.
 */
#pragma once
// Generates valid JSON documents for the differential tests: whitespace, escapes,
// non-ASCII text, names that repeat or decode alike, numbers of every shape. Test code
// only; one thread per generator.

#include <cstdint>
#include <random>
#include <string>

namespace nvjson {

class JsonGeneratorForTest {
 public:
  struct Options {
    // The document is an object (else any value).
    bool object_at_top = false;
    // Strings may hold invalid UTF-8 and lone surrogate escapes, which JSON allows and
    // other readers may refuse.
    bool unpaired_text = false;
  };

  explicit JsonGeneratorForTest(uint32_t seed) : rng_(seed) {}
  JsonGeneratorForTest(uint32_t seed, Options options) : rng_(seed), options_(options) {}

  std::string Document() {
    std::string out;
    Ws(&out);
    if (options_.object_at_top) {
      Obj(&out, 0);
    } else {
      Val(&out, 0);
    }
    Ws(&out);
    return out;
  }

 private:
  // n must be positive, since a remainder by zero is undefined.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void Ws(std::string* out) {
    // The empty entry fills three of the seven slots, so most gaps have no whitespace.
    static const char* kWs[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    out->append(kWs[Pick(7)]);
  }

  void Str(std::string* out) {
    static const char* kPieces[] = {
        "a", "key", "Z", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\u20AC",
        "\\ud83d\\ude00", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "<", ">", "&",
        "\xE2\x80\xA8", "\\u0000", "\\b\\f\\r", "\\u0061", "\\u003c", "\\u2029", "~", "\x7f",
        // Only with unpaired_text, from here on.
        "\\ud800", "\\udc00x", "\xff", "\xc3", "\xed\xa0\x80", "\xe2\x80"};
    // kPaired counts the pieces before the unpaired ones, so those pieces must stay at the end of
    // the list for the cut to hold.
    constexpr int kPaired = 26;
    constexpr int kAll = sizeof(kPieces) / sizeof(kPieces[0]);
    out->push_back('"');
    // From zero to five pieces, so empty strings occur.
    const int n = Pick(6);
    for (int i = 0; i < n; ++i) out->append(kPieces[Pick(options_.unpaired_text ? kAll : kPaired)]);
    out->push_back('"');
  }

  void Name(std::string* out) {
    // A third of the names come from a few, so that objects repeat them.
    static const char* kNames[] = {"\"dup\"", "\"DUP\"", "\"a\"", "\"\\u0061\"", "\"id\"", "\"b\""};
    if (Pick(3) == 0) {
      out->append(kNames[Pick(6)]);
    } else {
      Str(out);
    }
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
                                  "123456789012345",
                                  "-999999999999999",
                                  "1234567890123456",
                                  "9007199254740992",
                                  "9007199254740993",
                                  "-9007199254740993",
                                  "1.5e300",
                                  "4.9e-324",
                                  "2.2250738585072014e-308",
                                  "0.1",
                                  "1e-400",
                                  "18446744073709551615",
                                  "100000000000000000000",
                                  "1e20",
                                  "123e-2",
                                  "0.5E1"};
    // The range is taken from the array length, so new entries need no other change.
    out->append(kNums[Pick(sizeof(kNums) / sizeof(kNums[0]))]);
  }

  void Obj(std::string* out, int depth) {
    out->push_back('{');
    // From zero to four members, so empty objects occur.
    const int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out->push_back(',');
      Ws(out);
      Name(out);
      Ws(out);
      out->push_back(':');
      Ws(out);
      // Member values recurse at depth + 1, while Val hands its own depth to Obj, so an object
      // does not add a level of its own.
      Val(out, depth + 1);
      Ws(out);
    }
    out->push_back('}');
  }

  void Val(std::string* out, int depth) {
    // Past depth 5 only cases 0 to 3 can be drawn, all of them scalars, which ends the recursion.
    switch (depth > 5 ? Pick(4) : Pick(7)) {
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
      case 5:
        Obj(out, depth);
        break;
      // Only draw 6 reaches here, so arrays get one chance in seven at shallow depths while
      // objects get two.
      default: {
        out->push_back('[');
        const int n = Pick(5);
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
  Options options_;
};

}  // namespace nvjson
