#include "backup/utils/large_spares.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace backup::utils {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string Buffer(std::size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s = "x";
  return s;
}

// A large value's buffer comes back with its share and is lent, empty, for a value that it
// holds without being much larger; small buffers and buffers that fit nothing stay out.
TEST(LargeSparesTest, ALargeBufferIsLentAgainForAValueItFits) {
  auto budget = std::make_shared<ReadAheadBudget>(64 * kMiB);
  LargeSpares spares(budget);
  spares.Recycle(Buffer(4 * kMiB), budget->TryTake(4 * kMiB));
  spares.Recycle(Buffer(LargeSpares::kMinCapacity / 2), budget->TryTake(kMiB));
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_GE(spares.KeptBytes(), 4 * kMiB);
  EXPECT_LT(spares.KeptBytes(), 5 * kMiB);

  std::string into;
  EXPECT_FALSE(spares.Lend(into, 5 * kMiB));  // too small
  EXPECT_FALSE(spares.Lend(into, 2 * kMiB));  // far too large
  ASSERT_TRUE(spares.Lend(into, 3 * kMiB));
  EXPECT_TRUE(into.empty());
  EXPECT_GE(into.capacity(), 4 * kMiB);
  EXPECT_EQ(spares.KeptBytes(), 0u);
  EXPECT_FALSE(spares.Lend(into, 3 * kMiB));
}

// A value a few bytes short of a megabyte still has a block the allocator maps on its own
// (the string's terminator and the allocator's header make up the rest): its buffer is kept
// and lent again like any larger one, not mapped anew for every such value.
TEST(LargeSparesTest, ABufferWhoseBlockIsMappedOnItsOwnIsKept) {
  auto budget = std::make_shared<ReadAheadBudget>(64 * kMiB);
  LargeSpares spares(budget);
  const std::size_t size = kMiB - 16;
  spares.Recycle(Buffer(size), budget->TryTake(size));
  EXPECT_GE(spares.KeptBytes(), size);
  std::string into;
  EXPECT_TRUE(spares.Lend(into, size));
  EXPECT_GE(into.capacity(), size);
}

// What is kept and what the budget holds together stay within its capacity: a buffer comes
// back only into room its own share leaves, and shares taken afterwards trim the oldest
// buffers away.
TEST(LargeSparesTest, KeptBuffersStayWithinTheRoomTheBudgetLeaves) {
  auto budget = std::make_shared<ReadAheadBudget>(10 * kMiB);
  LargeSpares spares(budget);
  ReadAheadBudget::Share other = budget->TryTake(6 * kMiB);
  spares.Recycle(Buffer(3 * kMiB), budget->TryTake(3 * kMiB));
  EXPECT_GE(spares.KeptBytes(), 3 * kMiB);
  spares.Recycle(Buffer(2 * kMiB), {});  // no room for it beside the other six and three
  EXPECT_LT(spares.KeptBytes(), 4 * kMiB);
  EXPECT_EQ(budget->Held(), 6 * kMiB);

  ReadAheadBudget::Share more = budget->TryTake(3 * kMiB);
  ASSERT_TRUE(more);
  spares.Trim();
  EXPECT_EQ(spares.KeptBytes(), 0u);
  other.Reset();
  more.Reset();
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace backup::utils
