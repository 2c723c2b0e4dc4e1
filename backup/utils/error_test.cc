#include "backup/utils/error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "backup/utils/result.h"

namespace backup::utils {
namespace {

struct CodeError : ErrorObject {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
}

TEST(ErrorTest, IdentityNotText) {
  Error a = NewError("same");
  Error b = NewError("same");
  Error a2 = a;
  EXPECT_TRUE(a.Is(a2));
  EXPECT_FALSE(a.Is(b));
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
}

TEST(ErrorTest, WrapKeepsCauseForIsAndAs) {
  Error base = MakeError<CodeError>(7);
  Error wrapped = WrapError("outer: " + base.Message(), base);
  EXPECT_EQ(wrapped.Message(), "outer: code 7");
  EXPECT_TRUE(wrapped.Is(base));
  ASSERT_NE(wrapped.As<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeError>()->code, 7);
  EXPECT_EQ(NewError("x").As<CodeError>(), nullptr);
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = NewError("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
}

// An Error is true when it is a failure; a Result has no truth of its own, so
// `if (result)` cannot be written with either sense.
static_assert(std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);
static_assert(!std::is_constructible_v<bool, Result<std::string>>);

}  // namespace
}  // namespace backup::utils
