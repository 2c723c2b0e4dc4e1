/*
 * Exercises the value kinds and the option handlers: defaults stored on binding, the accepted
 * spellings, error texts, and what each kind leaves in its variable after a failed Set. The
 * integer table reuses one bound variable, so each expected value is what that case alone stores:
 * 0 on syntax errors and the nearest limit on range errors. The handler tests expect an empty next
 * argument, or one beginning with '-', to be refused as a value. The password handler is expected
 * to prompt just in those cases.
 */
#include "nvflag/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "nvflag/handlers.h"

namespace nvflag {
namespace {

TEST(ValueTest, BindingStoresTheDefault) {
  // Each variable starts apart from its default, so the expectations show that binding overwrote
  // it.
  bool b = true;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t r = 0;
  std::string s = "x";
  auto bv = NewBoolValue(&b, false);
  auto iv = NewIntValue(&i, 1);
  auto uv = NewUint64Value(&u, 7);
  auto rv = NewRuneValue(&r, ',');
  auto sv = NewStringValue(&s, "");
  EXPECT_FALSE(b);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(r, ',');
  EXPECT_EQ(s, "");
  EXPECT_EQ(bv->String(), "false");
  EXPECT_EQ(iv->String(), "1");
  EXPECT_EQ(rv->String(), ",");
}

TEST(ValueTest, Bools) {
  bool b = false;
  auto v = NewBoolValue(&b, false);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    b = false;
    EXPECT_FALSE(v->Set(t));
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    b = true;
    EXPECT_FALSE(v->Set(f));
    EXPECT_FALSE(b) << f;
  }
  b = true;
  // "yes" is invalid, yet b still goes from true to false, since Set clears the target before
  // reporting.
  Error err = v->Set("yes");
  EXPECT_FALSE(b);
  EXPECT_EQ(err.Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(ValueTest, Integers) {
  struct Case {
    std::string text;
    int64_t value;
    std::string error;
  } cases[] = {
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"010", 8, ""},
      {"0", 0, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"9223372036854775808", std::numeric_limits<int64_t>::max(),
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min(),
       "strconv.ParseInt: parsing \"-99999999999999999999\": value out of range"},
  };
  int64_t i = 5;
  auto v = NewIntValue(&i, 1);
  // Cases run in order on the same variable, so each expectation must hold whatever the case
  // before it stored.
  for (const auto& c : cases) {
    Error err = v->Set(c.text);
    EXPECT_EQ(i, c.value) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

TEST(ValueTest, Unsigned) {
  uint64_t u = 0;
  auto v = NewUint64Value(&u, 0);
  EXPECT_FALSE(v->Set("18446744073709551615"));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(v->Set("0x10"));
  EXPECT_EQ(u, 16u);
  // The range error leaves the maximum stored, and the syntax error right after resets it to 0.
  EXPECT_EQ(v->Set("18446744073709551616").Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // The unsigned parser takes no sign at all, not even "+".
  EXPECT_EQ(v->Set("+1").Message(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(u, 0u);
}

TEST(ValueTest, Characters) {
  struct Case {
    std::string text;
    int32_t value;
    std::string error;
  } cases[] = {
      {",", ',', ""},
      {"\\t", '\t', ""},
      {"\\n", '\n', ""},
      {"\\r", '\r', ""},
      {"|", '|', ""},
      {"", -1, "No value specified"},
      {"\\x", -1, "Only \\n, \\r, and \\t are accepted escaped characters"},
      {"ab", -1, "Only \\n, \\r, and \\t are accepted escaped characters"},
      {"\xc3\xa9", -1, "Only \\n, \\r, and \\t are accepted escaped characters"},
      {"\\\\t", -1, "Must contain a single character or escaped character"},
      {"\xe2\x82\xac", -1, "Must contain a single character or escaped character"},
  };
  for (const auto& c : cases) {
    int32_t r = 0;
    // A fresh variable with default -1 each time shows that a failed Set leaves it untouched.
    auto v = NewRuneValue(&r, -1);
    Error err = v->Set(c.text);
    EXPECT_EQ(r, c.value) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

TEST(HandlerTest, DefaultHandler) {
  OptionResult ok = DefaultOptionHandler("-b", "bucket");
  EXPECT_EQ(ok.value, "bucket");
  EXPECT_TRUE(ok.consumed);
  EXPECT_FALSE(ok.error);
  // Even "-1" is refused, so a negative number cannot follow an option as a separate argument.
  for (const char* next : {"", "-1", "--bucket"}) {
    OptionResult r = DefaultOptionHandler("--threads", next);
    EXPECT_FALSE(r.consumed);
    EXPECT_EQ(r.error.Message(), "Expected argument for option: --threads");
  }
}

TEST(HandlerTest, PasswordHandlerPromptsOnlyWithoutValue) {
  std::ostringstream out;
  int prompts = 0;
  OptionHandler h = MakePasswordOptionHandler(&out, [&] {
    ++prompts;
    return PromptedPassword{"typed", Error()};
  });
  OptionResult given = h("-p", "pw");
  EXPECT_EQ(given.value, "pw");
  EXPECT_TRUE(given.consumed);
  EXPECT_EQ(prompts, 0);
  for (const char* next : {"", "-b", "--bucket"}) {
    OptionResult r = h("--password", next);
    EXPECT_EQ(r.value, "typed");
    // A prompted value does not consume the next argument, so "-b" is left for the parser.
    EXPECT_FALSE(r.consumed);
    EXPECT_FALSE(r.error);
  }
  EXPECT_EQ(prompts, 3);
  // Each prompt writes "Password: " to the given stream with no line end, once per call without a
  // value.
  EXPECT_EQ(out.str(), "Password: Password: Password: ");
}

}  // namespace
}  // namespace nvflag
