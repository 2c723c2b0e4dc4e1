/*
 * Tests RetryScheduler against its own TimerService. The tests check that retries reach the
 * requeue function in order of their delays, and that Close fails every waiting request, and every
 * request scheduled later, with ErrShutdown(). They also check that Close blocks while a hand-over
 * is running. Requests records which requests reached their callback and with which error, so a
 * test can tell a failed request from a re-queued one.
 */
#include "nvkitcore/retry_scheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "backup/utils/signal.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::Signal;
using backup::utils::TimerService;
using namespace std::chrono_literals;

// Requests whose callbacks record the error they were failed with.
class Requests {
 public:
  // The callback appends under mu_ because it can run on the timer thread or on whichever thread
  // calls Close or Schedule.
  std::shared_ptr<MemdQRequest> New(const std::string& key) {
    MemdPacket p;
    p.key = key;
    return std::make_shared<MemdQRequest>(
        p, [this](const std::shared_ptr<MemdQResponse>&, const std::shared_ptr<MemdQRequest>& r,
                  const Error& err) {
          std::lock_guard lock(mu_);
          failed_.emplace_back(r->packet.key, err);
        });
  }
  std::vector<std::pair<std::string, Error>> Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Error>> failed_;
};

TEST(RetrySchedulerTest, HandsEachRequestOverAfterItsDelay) {
  TimerService timers;
  Requests requests;
  std::mutex mu;
  std::vector<std::string> requeued;
  Signal both;
  RetryScheduler retries(
      [&](const std::shared_ptr<MemdQRequest>& r) {
        std::lock_guard lock(mu);
        requeued.push_back(r->packet.key);
        // Closing the signal at the second requeue lets the test wait without a fixed sleep.
        if (requeued.size() == 2) both.Close();
      },
      timers);
  retries.Schedule(requests.New("later"), 20ms);
  retries.Schedule(requests.New("sooner"), 1ms);
  retries.Schedule(requests.New("much later"), 1h);
  ASSERT_TRUE(both.WaitFor(60s));
  std::lock_guard lock(mu);
  // "sooner" (1 ms) comes before "later" (20 ms) even though it was scheduled second; the 1 h
  // retry is still waiting.
  EXPECT_EQ(requeued, (std::vector<std::string>{"sooner", "later"}));
  EXPECT_EQ(retries.Pending(), 1u);
  EXPECT_TRUE(requests.Failed().empty());
}

TEST(RetrySchedulerTest, CloseFailsWhatWaitsAndWhatComesAfter) {
  TimerService timers;
  Requests requests;
  int requeued = 0;
  RetryScheduler retries([&](const std::shared_ptr<MemdQRequest>&) { ++requeued; }, timers);
  retries.Schedule(requests.New("a"), 1h);
  retries.Schedule(requests.New("b"), 1h);
  EXPECT_EQ(retries.Pending(), 2u);
  retries.Close();
  EXPECT_EQ(retries.Pending(), 0u);
  auto failed = requests.Failed();
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& [key, err] : failed) EXPECT_TRUE(err.Is(ErrShutdown())) << key;

  // After Close, Schedule fails the request with ErrShutdown() on the calling thread, so it is
  // already recorded on the next line.
  retries.Schedule(requests.New("late"), 1ms);
  failed = requests.Failed();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2].first, "late");
  EXPECT_TRUE(failed[2].second.Is(ErrShutdown()));
  retries.Close();  // a second Close changes nothing
  EXPECT_EQ(requests.Failed().size(), 3u);
  EXPECT_EQ(requeued, 0);
}

TEST(RetrySchedulerTest, CloseWaitsForARetryBeingHandedOver) {
  TimerService timers;
  Requests requests;
  Signal entered, release;
  std::atomic<bool> finished{false};
  RetryScheduler retries(
      [&](const std::shared_ptr<MemdQRequest>&) {
        entered.Close();
        release.Wait();
        finished = true;
      },
      timers);
  // A zero delay fires at once; the requeue function then blocks on release, keeping the hand-over
  // open while Close runs.
  retries.Schedule(requests.New("k"), 0ms);
  ASSERT_TRUE(entered.WaitFor(60s));
  Signal closed;
  std::thread closer([&] {
    retries.Close();
    closed.Close();
  });
  // Close cannot return while the hand-over runs.
  EXPECT_FALSE(closed.IsClosed());
  release.Close();
  closer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(requests.Failed().empty());  // handed over, not failed
}

}  // namespace
}  // namespace nvkitcore
