/*
 * Checks that the real clock reads the steady clock and honours fired signals and past deadlines,
 * and that ManualClock stands still until advanced and ends each wait when its deadline is reached
 * or its signal fires.
 */
#include "backup/utils/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "backup/utils/manual_clock.h"

namespace backup::utils {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, ReadsTheSteadyClockAndWaitsForTheSignal) {
  const Clock& clock = *Clock::Real();
  const auto before = std::chrono::steady_clock::now();
  const auto now = clock.Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  Signal fired;
  fired.Close();
  EXPECT_TRUE(clock.WaitUntil(fired, now + 1h));
  Signal quiet;
  EXPECT_FALSE(clock.WaitUntil(quiet, now));  // a deadline already passed
}

TEST(ManualClockTest, StandsStillUntilAdvanced) {
  ManualClock clock;
  const auto start = clock.Now();
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(3s);
  EXPECT_EQ(clock.Now(), start + 3s);
}

TEST(ManualClockTest, AWaitEndsWhenTheTimeReachesItsDeadline) {
  ManualClock clock;
  const auto deadline = clock.Now() + 5s;
  Signal never;
  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome = clock.WaitUntil(never, deadline) ? 1 : 0; });
  // AwaitWaiter returns once a wait on this deadline is registered, so Advance cannot run before
  // the waiter waits.
  ASSERT_TRUE(clock.AwaitWaiter(deadline));
  clock.Advance(4s);
  // Still waiting: the wait is registered again only after it has looked at the time.
  EXPECT_EQ(clock.Deadlines(), std::vector<Clock::TimePoint>{deadline});
  // Only four of the five seconds have passed, so the waiter has not returned.
  EXPECT_EQ(outcome.load(), -1);
  clock.Advance(1s);
  waiter.join();
  // The deadline was reached without the signal firing, so WaitUntil returned false.
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_TRUE(clock.Deadlines().empty());
}

TEST(ManualClockTest, AWaitEndsWhenItsSignalFires) {
  ManualClock clock;
  const auto deadline = clock.Now() + 1h;
  Signal stop;
  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome = clock.WaitUntil(stop, deadline) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiter(deadline));
  stop.Close();
  waiter.join();
  EXPECT_EQ(outcome.load(), 1);
  // A passed deadline or a fired signal ends a wait at once.
  EXPECT_TRUE(clock.WaitUntil(stop, deadline));
  Signal quiet;
  EXPECT_FALSE(clock.WaitUntil(quiet, clock.Now()));
}

TEST(ManualClockTest, ManyWaitersEachEndAtTheirOwnDeadline) {
  ManualClock clock;
  const auto start = clock.Now();
  Signal never;
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&, i] {
      clock.WaitUntil(never, start + i * 1s);
      ++ended;
    });
  }
  // Waiting for all three registrations first means every waiter sees the time move.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(clock.AwaitWaiter(start + i * 1s));
  // Two seconds reach the deadlines at start+1s and start+2s but not start+3s.
  clock.Advance(2s);
  waiters[0].join();
  waiters[1].join();
  // The third stays: its deadline is not reached.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(clock.Deadlines(), std::vector<Clock::TimePoint>{start + 3s});
  clock.Advance(1s);
  waiters[2].join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(ManualClockTest, AwaitWaiterGivesUpAfterItsBound) {
  ManualClock clock;
  // No thread waits, so AwaitWaiter gives up and returns false after 1ms.
  EXPECT_FALSE(clock.AwaitWaiter(clock.Now() + 1s, 1ms));
}

}  // namespace
}  // namespace backup::utils
