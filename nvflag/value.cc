/*
 * Implements flag value kinds that write parsed text straight into a caller's variable, plus
 * integer parsers with strconv-style error texts. Each kind's constructor stores the default at
 * once, and Set parses and stores. On failure the bool and integer kinds still store something
 * (false, 0 or a range limit), while the rune kind leaves the variable as it was. ParseMagnitude
 * does the base detection and the overflow-checked digit accumulation shared by ParseInt and
 * ParseUint.
 */
#include "nvflag/value.h"

#include <limits>

#include "backup/utils/url.h"

namespace nvflag {
namespace {

using backup::utils::NewError;
using backup::utils::QuoteText;

Error SyntaxError(const char* fn, const std::string& text) {
  return NewError(std::string("strconv.") + fn + ": parsing " + QuoteText(text) +
                  ": invalid syntax");
}

Error RangeError(const char* fn, const std::string& text) {
  return NewError(std::string("strconv.") + fn + ": parsing " + QuoteText(text) +
                  ": value out of range");
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used, so any other character fails the d >= base check below.
  return 99;
}

// Unsigned magnitude of `digits` with its base prefix; `overflow` when it does
// not fit 64 bits. False for malformed text.
bool ParseMagnitude(const std::string& digits, uint64_t* out, bool* overflow) {
  std::string s = digits;
  int base = 10;
  // "0x1f" becomes base 16 over "1f", and "010" becomes base 8 over "10"; a lone "0" stays decimal
  // because its size is under 2.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s = s.substr(1);
  }
  // "0x", "" and a bare sign leave nothing to parse and are syntax errors.
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    int d = Digit(c);
    // A digit too large for the base is a syntax error, e.g. "08": 8 >= 8.
    if (d >= base) return false;
    // After an overflow the loop keeps scanning, so a later bad digit still gives a syntax error
    // instead of a range error.
    if (!*overflow) {
      // Tests v * base + d <= max without overflowing: in base 10 with d = 6, the bound is
      // 1844674407370955160, so v = 1844674407370955161 ("...616") overflows, while d = 5 gives
      // bound ...161 and "...615" fits.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                  static_cast<uint64_t>(base)) {
        *overflow = true;
      } else {
        v = v * base + d;
      }
    }
  }
  *out = v;
  return true;
}

class BoolValue final : public Value {
 public:
  BoolValue(bool* target, bool def) : target_(target) { *target_ = def; }
  Error Set(const std::string& text) override {
    // Any text that is not one of the true spellings stores false first, so even an invalid value
    // clears the target.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True") {
      *target_ = true;
      return Error();
    }
    *target_ = false;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False") {
      return Error();
    }
    return SyntaxError("ParseBool", text);
  }
  std::string String() const override { return *target_ ? "true" : "false"; }

 private:
  bool* target_;
};

class IntValue final : public Value {
 public:
  IntValue(int64_t* target, int64_t def) : target_(target) { *target_ = def; }
  Error Set(const std::string& text) override {
    ParsedInt p = ParseInt(text);
    *target_ = p.value;
    return p.error;
  }
  std::string String() const override { return std::to_string(*target_); }

 private:
  int64_t* target_;
};

class Uint64Value final : public Value {
 public:
  Uint64Value(uint64_t* target, uint64_t def) : target_(target) { *target_ = def; }
  Error Set(const std::string& text) override {
    ParsedUint p = ParseUint(text);
    *target_ = p.value;
    return p.error;
  }
  std::string String() const override { return std::to_string(*target_); }

 private:
  uint64_t* target_;
};

class RuneValue final : public Value {
 public:
  RuneValue(int32_t* target, int32_t def) : target_(target) { *target_ = def; }
  Error Set(const std::string& text) override {
    // The messages are built once and never freed, and the same objects are returned on every
    // failure.
    static const Error& kEmpty = *new Error(NewError("No value specified"));
    static const Error& kEscape =
        *new Error(NewError("Only \\n, \\r, and \\t are accepted escaped characters"));
    static const Error& kLong =
        *new Error(NewError("Must contain a single character or escaped character"));
    if (text.empty()) return kEmpty;
    if (text.size() == 1) {
      *target_ = static_cast<unsigned char>(text[0]);
      return Error();
    }
    // Two bytes must form one of the three escapes; any other pair, a two-byte UTF-8 character
    // included, is the escape error.
    if (text.size() == 2) {
      if (text == "\\n") {
        *target_ = '\n';
      } else if (text == "\\r") {
        *target_ = '\r';
      } else if (text == "\\t") {
        *target_ = '\t';
      } else {
        return kEscape;
      }
      return Error();
    }
    // Three or more bytes are always rejected, even a valid multi-byte character.
    return kLong;
  }
  // The character as UTF-8.
  std::string String() const override {
    // Encodes the stored code point as UTF-8: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    // Negative values turn huge through the cast and land in the last branch.
    uint32_t c = static_cast<uint32_t>(*target_);
    std::string out;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Code points past the Unicode range, negatives included, print as the replacement
      // character's encoding.
      out = "\xEF\xBF\xBD";
    }
    return out;
  }

 private:
  int32_t* target_;
};

class StringValue final : public Value {
 public:
  StringValue(std::string* target, std::string def) : target_(target) { *target_ = std::move(def); }
  Error Set(const std::string& text) override {
    *target_ = text;
    return Error();
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

}  // namespace

ParsedInt ParseInt(const std::string& text) {
  std::string digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // Only one sign is stripped, and the rest goes through ParseMagnitude, so "+0x10" parses and
    // "--1" is a syntax error.
    negative = digits[0] == '-';
    digits = digits.substr(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(digits, &mag, &overflow)) return {0, SyntaxError("ParseInt", text)};
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A positive magnitude may reach kLimit; a negative one may be one larger, which covers
  // "-9223372036854775808".
  if (!negative && (overflow || mag > kLimit)) {
    return {std::numeric_limits<int64_t>::max(), RangeError("ParseInt", text)};
  }
  if (negative && (overflow || mag > kLimit + 1)) {
    return {std::numeric_limits<int64_t>::min(), RangeError("ParseInt", text)};
  }
  if (negative) {
    // A magnitude of kLimit + 1 does not fit int64 before negation, so the minimum is returned
    // directly.
    return {mag == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag),
            Error()};
  }
  return {static_cast<int64_t>(mag), Error()};
}

ParsedUint ParseUint(const std::string& text) {
  uint64_t mag = 0;
  bool overflow = false;
  // No sign is accepted here, so "+1" is a syntax error.
  if (!ParseMagnitude(text, &mag, &overflow)) return {0, SyntaxError("ParseUint", text)};
  if (overflow) return {std::numeric_limits<uint64_t>::max(), RangeError("ParseUint", text)};
  return {mag, Error()};
}

std::unique_ptr<Value> NewBoolValue(bool* target, bool def) {
  return std::make_unique<BoolValue>(target, def);
}
std::unique_ptr<Value> NewIntValue(int64_t* target, int64_t def) {
  return std::make_unique<IntValue>(target, def);
}
std::unique_ptr<Value> NewUint64Value(uint64_t* target, uint64_t def) {
  return std::make_unique<Uint64Value>(target, def);
}
std::unique_ptr<Value> NewRuneValue(int32_t* target, int32_t def) {
  return std::make_unique<RuneValue>(target, def);
}
std::unique_ptr<Value> NewStringValue(std::string* target, std::string def) {
  return std::make_unique<StringValue>(target, std::move(def));
}

}  // namespace nvflag
