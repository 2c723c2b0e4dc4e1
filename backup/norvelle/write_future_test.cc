// One attempt's result: the completion and the time-out race, and the first one
// decides; an overload answer is held until the attempt's window is over.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/norvelle/write_future.h"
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

TEST(FutureTest, CompletionBeforeTheWindowWins) {
  auto op = std::make_shared<RecordingOp>();
  Future f;
  f.SetOperation(op);
  std::thread t([&] { f.Complete(42, utils::Error()); });
  auto [cas, err] = f.Get(5s);
  t.join();
  EXPECT_EQ(cas, 42u);
  EXPECT_FALSE(err);
  EXPECT_EQ(op->cancels.load(), 0);
  EXPECT_EQ(f.status(), Future::kCompleted);
}

TEST(FutureTest, NoAnswerTimesOutCancelsAndIgnoresALateAnswer) {
  auto op = std::make_shared<RecordingOp>();
  Future f;
  f.SetOperation(op);
  auto [cas, err] = f.Get(30ms);
  EXPECT_EQ(err, ErrFutureTimeout());
  EXPECT_EQ(err.Message(), "Timeout occurred (180 sec) on operation");
  EXPECT_EQ(op->cancels.load(), 1);
  f.Complete(7, utils::Error());
  EXPECT_EQ(f.status(), Future::kTimedOut);
  EXPECT_EQ(f.Get(30ms).second, ErrFutureTimeout());
  EXPECT_EQ(op->cancels.load(), 1);
}

TEST(FutureTest, AnAttemptOlderThanItsWindowTimesOutAtOnce) {
  Future f;
  f.SetOperation(nullptr);
  std::this_thread::sleep_for(20ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(f.Get(10ms).second, ErrFutureTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(FutureTest, OverloadIsHeldUntilTheWindowIsOver) {
  Future f;
  f.SetOperation(nullptr);
  f.Complete(0, nvkitcore::ErrOverload());
  auto [cas, err] = f.Get(80ms);
  EXPECT_EQ(err, nvkitcore::ErrOverload());
  EXPECT_GE(std::chrono::steady_clock::now() - f.issued(), 80ms);
}

}  // namespace
}  // namespace backup::norvelle
