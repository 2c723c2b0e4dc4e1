// One attempt's result: the completion and the time-out race, and the first one
// decides; an overload answer is held until the attempt's window is over. The
// window runs on a manual clock, so no verdict depends on the machine's speed.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/norvelle/write_future.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "nvkitcore/errors.h"

namespace backup::norvelle {
namespace {

using namespace std::chrono_literals;

class RecordingOp : public nvkitcore::PendingOp {
 public:
  bool Cancel() override {
    ++cancels;
    return true;
  }
  std::atomic<int> cancels{0};
};

// Runs one Get on its own thread, so that a test can see it wait on the clock
// and move the clock while it does.
class GetOnThread {
 public:
  GetOnThread(Future& f, std::chrono::nanoseconds window)
      : thread_([this, &f, window] {
          result_ = f.Get(window);
          done_ = true;
        }) {}
  ~GetOnThread() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() const { return done_.load(); }
  // Joins the thread; the result is read only after it ended.
  std::pair<uint64_t, utils::Error> Result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  std::pair<uint64_t, utils::Error> result_;
  std::thread thread_;
};

TEST(FutureTest, CompletionBeforeTheWindowWins) {
  auto clock = std::make_shared<utils::ManualClock>();
  auto op = std::make_shared<RecordingOp>();
  Future f(clock);
  f.SetOperation(op);
  GetOnThread get(f, 5s);
  f.Complete(42, utils::Error());
  auto [cas, err] = get.Result();
  EXPECT_EQ(cas, 42u);
  EXPECT_FALSE(err);
  EXPECT_EQ(op->cancels.load(), 0);
  EXPECT_EQ(f.status(), Future::kCompleted);
}

TEST(FutureTest, NoAnswerTimesOutCancelsAndIgnoresALateAnswer) {
  auto clock = std::make_shared<utils::ManualClock>();
  auto op = std::make_shared<RecordingOp>();
  Future f(clock);
  f.SetOperation(op);
  GetOnThread get(f, 30ms);
  ASSERT_TRUE(clock->AwaitWaiter(f.issued() + 30ms));
  EXPECT_FALSE(get.done());
  EXPECT_EQ(op->cancels.load(), 0);
  clock->Advance(30ms);
  auto [cas, err] = get.Result();
  EXPECT_EQ(err, ErrFutureTimeout());
  EXPECT_EQ(err.Message(), "Timeout occurred (180 sec) on operation");
  EXPECT_EQ(op->cancels.load(), 1);
  f.Complete(7, utils::Error());
  EXPECT_EQ(f.status(), Future::kTimedOut);
  EXPECT_EQ(f.Get(30ms).second, ErrFutureTimeout());
  EXPECT_EQ(op->cancels.load(), 1);
}

TEST(FutureTest, AnAttemptOlderThanItsWindowTimesOutAtOnce) {
  auto clock = std::make_shared<utils::ManualClock>();
  Future f(clock);
  f.SetOperation(nullptr);
  clock->Advance(20ms);
  // The clock stands still from here on: a Get that waited for any time at all
  // would never end by itself.
  GetOnThread get(f, 10ms);
  EXPECT_TRUE(utils::Eventually([&] { return get.done(); }));
  if (!get.done()) clock->Advance(1h);  // lets the stuck Get end, so the thread joins
  EXPECT_EQ(get.Result().second, ErrFutureTimeout());
}

TEST(FutureTest, OverloadIsHeldUntilTheWindowIsOver) {
  auto clock = std::make_shared<utils::ManualClock>();
  Future f(clock);
  f.SetOperation(nullptr);
  f.Complete(0, nvkitcore::ErrOverload());
  GetOnThread get(f, 80ms);
  ASSERT_TRUE(clock->AwaitWaiter(f.issued() + 80ms));
  EXPECT_FALSE(get.done());
  clock->Advance(80ms);
  auto [cas, err] = get.Result();
  EXPECT_EQ(err, nvkitcore::ErrOverload());
}

// A renewed future is a new attempt: pending again, and an answer that names the
// attempt before (one that came too late, say) changes nothing.
TEST(FutureTest, ARenewedFutureIgnoresAnswersToEarlierAttempts) {
  auto first_op = std::make_shared<RecordingOp>();
  Future f;
  const uint64_t first = f.Renew();
  f.SetOperation(first_op);
  EXPECT_EQ(f.Get(10ms).second, ErrFutureTimeout());
  const uint64_t second = f.Renew();
  EXPECT_NE(first, second);
  EXPECT_EQ(f.status(), Future::kPending);
  f.CompleteAttempt(first, 7, utils::Error());
  EXPECT_EQ(f.status(), Future::kPending);
  f.CompleteAttempt(second, 9, nvkitcore::ErrTmpFail());
  auto [cas, err] = f.Get(5s);
  EXPECT_EQ(cas, 9u);
  EXPECT_EQ(err, nvkitcore::ErrTmpFail());
  EXPECT_EQ(first_op->cancels.load(), 1);
}

}  // namespace
}  // namespace backup::norvelle
