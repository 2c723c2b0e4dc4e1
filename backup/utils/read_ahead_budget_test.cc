#include "backup/utils/read_ahead_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/thread.h"

namespace backup::utils {
namespace {

using Share = ReadAheadBudget::Share;

TEST(ReadAheadBudgetTest, SharesFitWithinTheCapacity) {
  ReadAheadBudget budget(100);
  Share a = budget.TryTake(60);
  Share b = budget.TryTake(40);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.Held(), 100u);
  EXPECT_FALSE(budget.TryTake(1));
  b.Reset();
  EXPECT_EQ(budget.Held(), 60u);
  EXPECT_FALSE(budget.TryTake(41));
  Share c = budget.TryTake(40);
  EXPECT_TRUE(c);
  EXPECT_EQ(budget.Held(), 100u);
}

TEST(ReadAheadBudgetTest, AShareLargerThanTheCapacityPassesOnlyAlone) {
  ReadAheadBudget budget(100);
  Share small = budget.TryTake(1);
  EXPECT_FALSE(budget.TryTake(500));
  ReadAheadBudget::Waiter waiter;
  Share large;
  Thread reader("reader", [&] { large = budget.Take(500, waiter); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_EQ(budget.Held(), 1u);
  small.Reset();  // nothing else is held: its turn
  reader.Join();
  ASSERT_TRUE(large);
  EXPECT_EQ(large.Bytes(), 500u);
  EXPECT_EQ(budget.Held(), 500u);
  // While it is held, nothing more fits.
  EXPECT_FALSE(budget.TryTake(1));
  large.Reset();
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(ReadAheadBudgetTest, WaitersGetRoomInTheOrderTheyCameAndNobodyOvertakesThem) {
  ReadAheadBudget budget(100);
  Share small = budget.TryTake(20);
  Share large = budget.TryTake(80);
  std::vector<Share> got(3);
  std::vector<std::unique_ptr<ReadAheadBudget::Waiter>> waiters;
  std::vector<Thread> readers;
  const std::size_t needs[] = {90, 10, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<ReadAheadBudget::Waiter>());
    readers.emplace_back("reader", [&, i] { got[i] = budget.Take(needs[i], *waiters[i]); });
    // One at a time, so the line's order is known.
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == i + 1; }));
  }
  // Room for the two small ones, but the large one before them does not fit: nobody passes
  // it, neither those in line nor a newcomer.
  small.Reset();
  EXPECT_EQ(budget.Waiting(), 3u);
  EXPECT_FALSE(budget.TryTake(10));
  // Room for the large one and the next; the last waits on.
  large.Reset();
  EXPECT_EQ(budget.Waiting(), 1u);
  readers[0].Join();
  readers[1].Join();
  EXPECT_EQ(got[0].Bytes(), 90u);
  EXPECT_EQ(got[1].Bytes(), 10u);
  EXPECT_EQ(budget.Held(), 100u);
  got[0].Reset();
  readers[2].Join();
  EXPECT_EQ(got[2].Bytes(), 10u);
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.Held(), 20u);
}

TEST(ReadAheadBudgetTest, SharesGoBackExactlyOnce) {
  ReadAheadBudget budget(100);
  {
    Share a = budget.TryTake(30);
    Share moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved share is empty
    a.Reset();        // gives nothing back
    EXPECT_EQ(budget.Held(), 30u);
    Share b = budget.TryTake(20);
    ASSERT_TRUE(moved.Absorb(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(moved.Bytes(), 50u);
    b.Reset();
    EXPECT_EQ(budget.Held(), 50u);
    Share c = budget.TryTake(5);
    moved = std::move(c);  // gives the 50 back, keeps the 5
    EXPECT_EQ(budget.Held(), 5u);
  }
  EXPECT_EQ(budget.Held(), 0u);
  ReadAheadBudget other(100);
  Share mine = budget.TryTake(1);
  Share theirs = other.TryTake(1);
  EXPECT_FALSE(mine.Absorb(theirs));
  EXPECT_EQ(theirs.Bytes(), 1u);
  EXPECT_EQ(mine.Bytes(), 1u);
}

TEST(ReadAheadBudgetTest, AStoppedWaiterTakesNothingAndLetsTheNextOneThrough) {
  ReadAheadBudget budget(100);
  Share held = budget.TryTake(95);
  ReadAheadBudget::Waiter first, second;
  Share first_got, second_got;
  Thread first_reader("first", [&] { first_got = budget.Take(50, first); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  Thread second_reader("second", [&] { second_got = budget.Take(5, second); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 2; }));
  first.Stop();
  first_reader.Join();
  second_reader.Join();
  EXPECT_FALSE(first_got);
  EXPECT_EQ(second_got.Bytes(), 5u);
  EXPECT_EQ(budget.Held(), 100u);
  // Stopped for good: later waits end at once.
  EXPECT_FALSE(budget.Take(1, first));
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace backup::utils
