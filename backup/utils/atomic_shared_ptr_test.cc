/*
 * Tests AtomicSharedPtr in two ways: a failed compare-exchange reports what the holder holds, and
 * readers never see a half-replaced object while two writers race to replace it.
 */
#include "backup/utils/atomic_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace backup::utils {
namespace {

TEST(AtomicSharedPtrTest, CompareExchangeReportsWhatItHolds) {
  auto a = std::make_shared<const int>(1);
  auto b = std::make_shared<const int>(2);
  AtomicSharedPtr<const int> holder(a);
  std::shared_ptr<const int> expected = b;
  // The holder holds a, not b, so the exchange fails and copies a into expected.
  EXPECT_FALSE(holder.compare_exchange_strong(expected, b));
  EXPECT_EQ(expected, a);
  // expected now matches what is held, so b is installed.
  EXPECT_TRUE(holder.compare_exchange_strong(expected, b));
  EXPECT_EQ(holder.load(), b);
  EXPECT_EQ(holder.exchange(nullptr), b);
  EXPECT_EQ(holder.load(), nullptr);
}

TEST(AtomicSharedPtrTest, ReadersSeeWholeObjectsWhileWritersReplaceThem) {
  struct Pair {
    int x, y;
  };
  AtomicSharedPtr<const Pair> holder(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = holder.load();
        // Every Pair is built with x equal to y, so unequal fields would mean a reader saw a mixed
        // object.
        if (p->x != p->y) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> wins{0};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 2000; ++i) {
        auto seen = holder.load();
        // A writer whose snapshot the other writer replaced loses that round; the test only
        // requires that some rounds are won.
        if (holder.compare_exchange_strong(seen,
                                           std::make_shared<const Pair>(Pair{i + w, i + w}))) {
          ++wins;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(wins.load(), 0);
}

}  // namespace
}  // namespace backup::utils
