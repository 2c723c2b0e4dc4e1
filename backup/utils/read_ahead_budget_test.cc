#include "backup/utils/read_ahead_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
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

// TryTakeWithin grants a share only when it fits beside what is held within both
// capacities: never one that would pass alone.
TEST(ReadAheadBudgetTest, TryTakeWithinNeverGrantsPastTheCapacity) {
  struct Case {
    std::size_t held_bytes, held_items, bytes, items;
    bool granted;
  };
  const Case cases[] = {
      {0, 0, 100, 10, true},  // all of it
      {0, 0, 101, 0, false},  // more bytes than all of it, nothing held
      {0, 0, 0, 11, false},   // more items than all of them, nothing held
      {60, 6, 40, 4, true},   // just the room left
      {60, 6, 41, 0, false},  // a byte past it
      {60, 6, 0, 5, false},   // an item past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held_bytes << "+" << c.bytes << " bytes, " << c.held_items
                                    << "+" << c.items << " items");
    ReadAheadBudget budget(100, 10);
    Share held = budget.TryTake(c.held_bytes, c.held_items);
    Share share = budget.TryTakeWithin(c.bytes, c.items);
    EXPECT_EQ(static_cast<bool>(share), c.granted);
    EXPECT_EQ(budget.Held(), c.held_bytes + (c.granted ? c.bytes : 0));
    EXPECT_EQ(budget.HeldItems(), c.held_items + (c.granted ? c.items : 0));
  }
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

// Items are a second capacity beside the bytes: a share fits only when both fit, and
// room in one never makes up for the other.
TEST(ReadAheadBudgetTest, ASharePassesOnlyWhenBothItsBytesAndItsItemsFit) {
  struct Case {
    const char* name;
    std::size_t held_bytes, held_items;  // taken first
    std::size_t bytes, items;            // then tried
    bool fits;
  } cases[] = {
      {"both fit", 60, 6, 40, 4, true},
      {"bytes fit, items do not", 10, 9, 10, 2, false},
      {"items fit, bytes do not", 95, 1, 10, 1, false},
      {"items only, to the brim", 0, 0, 0, 10, true},
      {"no items counted", 50, 10, 50, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadBudget budget(100, 10);
    Share held = budget.TryTake(c.held_bytes, c.held_items);
    ASSERT_TRUE(held);
    Share tried = budget.TryTake(c.bytes, c.items);
    EXPECT_EQ(static_cast<bool>(tried), c.fits);
    EXPECT_EQ(budget.Held(), c.held_bytes + (c.fits ? c.bytes : 0));
    EXPECT_EQ(budget.HeldItems(), c.held_items + (c.fits ? c.items : 0));
  }
  // A budget of bytes alone counts items without bounding them.
  ReadAheadBudget bytes_only(100);
  Share many = bytes_only.TryTake(1, 1000000);
  EXPECT_TRUE(many);
  EXPECT_EQ(bytes_only.HeldItems(), 1000000u);
}

// More items than the capacity pass as more bytes do: alone, once nothing else is held,
// and nothing passes beside them.
TEST(ReadAheadBudgetTest, MoreItemsThanTheCapacityPassOnlyAlone) {
  ReadAheadBudget budget(100, 10);
  Share one = budget.TryTake(0, 1);
  EXPECT_FALSE(budget.TryTake(1, 50));
  ReadAheadBudget::Waiter waiter;
  Share many;
  Thread reader("reader", [&] { many = budget.Take(1, 50, waiter); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  one.Reset();
  reader.Join();
  ASSERT_TRUE(many);
  EXPECT_EQ(many.Items(), 50u);
  EXPECT_EQ(budget.HeldItems(), 50u);
  EXPECT_FALSE(budget.TryTake(0, 1));
  EXPECT_FALSE(budget.TryTake(1, 0));
  many.Reset();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldItems(), 0u);
}

// Waiters short of items are served in the order they came, as those short of bytes, and
// a newcomer that would fit does not pass them.
TEST(ReadAheadBudgetTest, WaitersForItemsAreServedInTheOrderTheyCame) {
  ReadAheadBudget budget(1000, 10);
  Share first = budget.TryTake(0, 4);
  Share second = budget.TryTake(0, 6);
  std::vector<Share> got(2);
  std::vector<std::unique_ptr<ReadAheadBudget::Waiter>> waiters;
  std::vector<Thread> readers;
  const std::size_t needs[] = {8, 2};
  for (std::size_t i = 0; i < 2; ++i) {
    waiters.push_back(std::make_unique<ReadAheadBudget::Waiter>());
    readers.emplace_back("reader", [&, i] { got[i] = budget.Take(1, needs[i], *waiters[i]); });
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == i + 1; }));
  }
  // Room for the second waiter but not the first: neither it nor a newcomer passes.
  first.Reset();
  EXPECT_EQ(budget.Waiting(), 2u);
  EXPECT_FALSE(budget.TryTake(0, 1));
  second.Reset();
  readers[0].Join();
  readers[1].Join();
  EXPECT_EQ(got[0].Items(), 8u);
  EXPECT_EQ(got[1].Items(), 2u);
  EXPECT_EQ(budget.HeldItems(), 10u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// A share split into parts (one per document of a batch) gives each part back once, by
// whichever holder lets go of it, and never more than it held.
TEST(ReadAheadBudgetTest, SplitPartsGoBackExactlyOnce) {
  ReadAheadBudget budget(100, 10);
  Share batch = budget.TryTake(60, 3);
  Share a = batch.Split(25, 1);
  Share b = batch.Split(25, 1);
  EXPECT_EQ(a.Bytes(), 25u);
  EXPECT_EQ(batch.Bytes(), 10u);
  EXPECT_EQ(batch.Items(), 1u);
  // More than is left: what is left.
  Share c = batch.Split(50, 5);
  EXPECT_EQ(c.Bytes(), 10u);
  EXPECT_EQ(c.Items(), 1u);
  EXPECT_TRUE(batch);
  EXPECT_EQ(batch.Bytes(), 0u);
  EXPECT_EQ(budget.Held(), 60u);
  EXPECT_EQ(budget.HeldItems(), 3u);
  a.Reset();
  a.Reset();
  EXPECT_EQ(budget.Held(), 35u);
  EXPECT_EQ(budget.HeldItems(), 2u);
  {
    Share moved = std::move(b);
    batch.Reset();  // nothing left in it
    EXPECT_EQ(budget.Held(), 35u);
  }
  EXPECT_EQ(budget.Held(), 10u);
  EXPECT_EQ(budget.HeldItems(), 1u);
  c.Reset();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldItems(), 0u);
  Share none;
  EXPECT_FALSE(none.Split(1, 1));
}

// Readers and holders on many threads at once, each share split and given back by
// another thread than the one that took it: the bound holds throughout and everything
// comes back.
TEST(ReadAheadBudgetTest, ManyThreadsNeverHoldMoreThanTheCapacity) {
  constexpr std::size_t kBytes = 1000, kItems = 16;
  ReadAheadBudget budget(kBytes, kItems);
  std::atomic<bool> over{false};
  std::mutex mu;
  std::vector<Share> handed;  // guarded by mu
  std::atomic<int> readers_left{4};
  std::vector<Thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back("reader", [&, t] {
      ReadAheadBudget::Waiter waiter;
      for (int i = 0; i < 2000; ++i) {
        Share s = budget.Take(1 + (i * 37 + t) % 300, 1 + (i + t) % 4, waiter);
        if (budget.Held() > kBytes || budget.HeldItems() > kItems) over = true;
        std::lock_guard lock(mu);
        handed.push_back(s.Split(s.Bytes() / 2, 1));
        handed.push_back(std::move(s));
      }
      --readers_left;
    });
  }
  threads.emplace_back("holder", [&] {
    while (readers_left.load() > 0) {
      std::vector<Share> mine;
      {
        std::lock_guard lock(mu);
        mine.swap(handed);
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.Join();
  EXPECT_FALSE(over.load());
  handed.clear();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldItems(), 0u);
}

}  // namespace
}  // namespace backup::utils
