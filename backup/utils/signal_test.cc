#include "backup/utils/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"

namespace backup::utils {
namespace {

TEST(SignalTest, ClosesOnceAndWakesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(std::chrono::hours(1)));
}

TEST(SignalTest, RacingClosersFireOnce) {
  Signal s;
  std::atomic<int> winners{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { winners += s.Close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// A reopened signal is open again and fires once more, for its next event.
TEST(SignalTest, AReopenedSignalFiresAgain) {
  Signal s;
  EXPECT_TRUE(s.Close());
  s.Reopen();
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::thread waiter([&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  waiter.join();
  EXPECT_TRUE(s.IsClosed());
}

// A fire racing a thread on its way to sleep always wakes it: the fire skips the
// lock when it sees no sleeper, which must never be one that has yet to sleep.
TEST(SignalTest, AFireRacingASleeperAlwaysWakesIt) {
  for (int round = 0; round < 2000; ++round) {
    Signal s;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] { woke = s.WaitFor(kTestPatience); });
    if (round % 2) std::this_thread::yield();
    s.Close();
    sleeper.join();
    ASSERT_TRUE(woke.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace backup::utils
