#include "backup/utils/wake_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

// A signal fired inside a batch reads as fired at once; its sleeper is woken by the
// batch, at its flush or on its way out, and none is ever left asleep.
TEST(WakeBatchTest, SleepersOfASignalFiredInABatchAreWoken) {
  for (bool flush_first : {true, false}) {
    SCOPED_TRACE(flush_first ? "flushed" : "on its way out");
    for (int round = 0; round < 1000; ++round) {
      Signal s;
      std::atomic<bool> woke{false};
      std::thread sleeper([&] { woke = s.WaitFor(kTestPatience); });
      if (round % 2) std::this_thread::yield();
      {
        WakeBatch batch;
        EXPECT_TRUE(s.Close(&batch));
        EXPECT_TRUE(s.IsClosed());
        EXPECT_FALSE(s.Close(&batch));
        if (flush_first) batch.Flush();
      }
      sleeper.join();
      ASSERT_TRUE(woke.load()) << "round " << round;
    }
  }
}

// A batch is its thread's while it lives, an inner one in place of the outer one; a
// signal fired without a batch wakes its sleepers at once.
TEST(WakeBatchTest, IsTheBatchOfItsThreadWhileItLives) {
  EXPECT_EQ(WakeBatch::Current(), nullptr);
  {
    WakeBatch outer;
    EXPECT_EQ(WakeBatch::Current(), &outer);
    EXPECT_FALSE(outer.Holds());
    {
      WakeBatch inner;
      EXPECT_EQ(WakeBatch::Current(), &inner);
      WakeBatch* elsewhere = &inner;
      std::thread([&] { elsewhere = WakeBatch::Current(); }).join();
      EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(WakeBatch::Current(), &outer);
    Signal s;
    std::thread sleeper([&] { EXPECT_TRUE(s.WaitFor(kTestPatience)); });
    // Woken before the batch ends: only a signal handed to the batch waits for it.
    EXPECT_TRUE(s.Close());
    sleeper.join();
  }
  EXPECT_EQ(WakeBatch::Current(), nullptr);
}

}  // namespace
}  // namespace backup::utils
