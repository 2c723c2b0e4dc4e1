/*
 * Tests of TimerService covering deadline order, what Cancel reports, Cancel racing with firing,
 * saturation of huge delays, and what Close does to pending, late and running timers. Each test
 * owns its own service, so leaving the test's scope closes it and joins its thread. Signals with
 * generous waits synchronize the test thread with callbacks on the service thread.
 */
#include "backup/utils/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

using namespace std::chrono_literals;

TEST(TimerServiceTest, RunsInDeadlineOrder) {
  TimerService service;
  std::mutex mu;
  std::vector<int> order;
  Signal done, scheduled;
  // The service's thread is held until every timer is in, so a slow scheduler cannot let
  // the latest deadline fire before the earlier ones exist; the deadlines share one base.
  const auto base = TimerService::Clock::now();
  // This timer fires first and blocks the service thread until `scheduled` closes. All three later
  // entries are therefore queued before any can run, so the order depends only on their deadlines,
  // even though 30ms is inserted before 10ms and 20ms.
  service.ScheduleAt(base, [&] { scheduled.WaitFor(1h); });
  service.ScheduleAt(base + 30ms, [&] {
    std::lock_guard l(mu);
    order.push_back(3);
    done.Close();
  });
  service.ScheduleAt(base + 10ms, [&] {
    std::lock_guard l(mu);
    order.push_back(1);
  });
  service.ScheduleAt(base + 20ms, [&] {
    std::lock_guard l(mu);
    order.push_back(2);
  });
  scheduled.Close();
  // Only the 30ms callback closes `done`, and one thread runs the callbacks in deadline order, so
  // 1 and 2 are already pushed by then.
  ASSERT_TRUE(done.WaitFor(60s));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerServiceTest, CancelTakesEffectExactlyOnce) {
  TimerService service;
  std::atomic<int> ran{0};
  Timer t = service.Schedule(1h, [&] { ++ran; });
  // The first Cancel moves the phase from 0 to 2 and reports true; the second finds 2 and reports
  // false.
  EXPECT_TRUE(t.Cancel());
  EXPECT_FALSE(t.Cancel());

  Signal fired;
  Timer quick = service.Schedule(0ms, [&] { fired.Close(); });
  ASSERT_TRUE(fired.WaitFor(60s));
  // Once the callback has run, the phase is 1, so Cancel loses the compare-exchange.
  EXPECT_FALSE(quick.Cancel());
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerServiceTest, CancelRacingWithFiringNeverDoubleReports) {
  TimerService service;
  std::atomic<int> ran{0}, cancelled{0};
  std::vector<Timer> timers;
  // Zero-delay timers may be claimed by the service thread before Cancel reaches them; the
  // compare-exchange on the phase lets exactly one side win for each timer.
  for (int i = 0; i < 2000; ++i) timers.push_back(service.Schedule(0ms, [&] { ++ran; }));
  for (auto& t : timers) cancelled += t.Cancel();
  Signal last;
  // Its deadline is later than every 0ms one, so it fires only after each surviving timer has run.
  service.Schedule(1ms, [&] { last.Close(); });
  ASSERT_TRUE(last.WaitFor(60s));
  EXPECT_EQ(ran.load() + cancelled.load(), 2000);
}

TEST(TimerServiceTest, HugeDelaySaturatesAndDestructionCancels) {
  std::atomic<int> ran{0};
  Timer t;
  {
    TimerService service;
    // duration::max exceeds time_point::max minus now, so Schedule saturates to time_point::max
    // instead of overflowing; destroying the service then sets the entry's phase to 2.
    t = service.Schedule(std::chrono::steady_clock::duration::max(), [&] { ++ran; });
  }
  EXPECT_FALSE(t.Cancel());
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerServiceTest, CloseCancelsPendingAndLaterTimers) {
  TimerService service;
  std::atomic<int> ran{0};
  Timer pending = service.Schedule(1h, [&] { ++ran; });
  service.Close();
  EXPECT_FALSE(pending.Cancel());  // cancelled by Close already
  // Close set `stopping`, so ScheduleAt hands back a handle whose phase is already 2 without
  // queueing it.
  Timer late = service.Schedule(0ms, [&] { ++ran; });
  EXPECT_FALSE(late.Cancel());  // never armed
  service.Close();              // a second Close is harmless
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerServiceTest, CloseWaitsForARunningCallback) {
  TimerService service;
  Signal entered, release;
  std::atomic<bool> finished{false};
  service.Schedule(0ms, [&] {
    entered.Close();
    release.Wait();
    finished = true;
  });
  ASSERT_TRUE(entered.WaitFor(60s));
  // Close runs on another thread because it joins the service thread, which is blocked in the
  // callback until `release` closes.
  std::thread closer([&] { service.Close(); });
  release.Close();
  closer.join();
  // Join returns only after the callback has returned, so `finished` is set whichever of Close and
  // release came first.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace backup::utils
