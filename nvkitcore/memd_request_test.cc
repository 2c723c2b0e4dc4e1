// Who holds a request: an owner claims it before listing it and releases it by its own
// address; an owner that is gone counts as none.

#include "nvkitcore/memd_request.h"

#include <gtest/gtest.h>

#include <memory>

namespace nvkitcore {
namespace {

struct Owner : std::enable_shared_from_this<Owner> {};

TEST(AtomicOwnerRefTest, OnlyTheHolderReleasesAndAGoneHolderCountsAsNone) {
  AtomicOwnerRef<Owner> ref;
  auto a = std::make_shared<Owner>();
  auto b = std::make_shared<Owner>();
  EXPECT_FALSE(ref.Release(*a));  // nobody holds it yet
  ASSERT_TRUE(ref.Claim(*a));
  EXPECT_EQ(ref.load(), a);
  EXPECT_FALSE(ref.Claim(*b));
  EXPECT_FALSE(ref.Release(*b));
  EXPECT_EQ(ref.load(), a);
  EXPECT_TRUE(ref.Release(*a));
  EXPECT_EQ(ref.load(), nullptr);
  EXPECT_FALSE(ref.Release(*a));  // once only

  ASSERT_TRUE(ref.Claim(*b));
  const std::weak_ptr<Owner> gone = b;
  b.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(ref.load(), nullptr);
  EXPECT_TRUE(ref.Claim(*a));  // the gone holder does not block a new claim
  EXPECT_EQ(ref.load(), a);
}

}  // namespace
}  // namespace nvkitcore
