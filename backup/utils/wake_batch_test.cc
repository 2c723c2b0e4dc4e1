#include "backup/utils/wake_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

// A signal fired inside a batch reads as fired at once; its sleeper is woken by the
// batch, at its flush or on its way out, and none is ever left asleep. The sleeper is
// asleep on the signal before it fires, so only a wake-up can end its wait: a sleeper
// still waiting long after the batch ended is woken by the test and counts as a failure.
TEST(WakeBatchTest, SleepersOfASignalFiredInABatchAreWoken) {
  for (bool flush_first : {true, false}) {
    SCOPED_TRACE(flush_first ? "flushed" : "on its way out");
    for (int round = 0; round < 200; ++round) {
      Signal s;
      std::atomic<bool> asleep{false};
      std::atomic<bool> given_up{false};
      std::atomic<bool> woken{false};
      std::thread sleeper([&] {
        // WaitUnless asks first with the sleeper counted in and the signal's lock held,
        // which it lets go of only as it sleeps: a wake-up after this cannot be missed.
        s.WaitUnless([&] {
          asleep = true;
          return given_up.load();
        });
        woken = !given_up.load();
      });
      ASSERT_TRUE(Eventually([&] { return asleep.load(); }));
      {
        WakeBatch batch;
        EXPECT_TRUE(s.Close(&batch));
        EXPECT_TRUE(s.IsClosed());
        EXPECT_FALSE(s.Close(&batch));
        EXPECT_TRUE(batch.Holds());
        if (flush_first) batch.Flush();
      }
      const bool ended = Eventually([&] { return woken.load(); });
      given_up = true;
      s.Notify();
      sleeper.join();
      ASSERT_TRUE(ended) << "round " << round << ": the batch woke nobody";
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
