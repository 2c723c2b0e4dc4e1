#include "backup/utils/spin_before_sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace backup::utils {
namespace {

// Taking a lock by a few tries before blocking keeps it a lock: threads that take it
// that way, and threads that block on it at once, never hold it together.
TEST(SpinBeforeSleepTest, LockBeforeSleepExcludesOtherHolders) {
  std::mutex mu;
  int held = 0;
  int64_t total = 0;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto lock = t % 2 ? LockBeforeSleep(mu, kLockedHandOff) : std::unique_lock(mu);
        if (++held != 1) overlap = true;
        ++total;
        --held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(total, 4 * 20000);
}

// A lock held elsewhere is waited for, past the tries, until it is let go.
TEST(SpinBeforeSleepTest, LockBeforeSleepWaitsForAHeldLock) {
  std::mutex mu;
  std::unique_lock held(mu);
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    auto lock = LockBeforeSleep(mu, kLockedHandOff);
    taken = true;
  });
  // However long this thread takes to get here, the taker cannot have the lock yet.
  EXPECT_FALSE(taken.load());
  held.unlock();
  taker.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace backup::utils
