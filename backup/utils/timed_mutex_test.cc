#include "backup/utils/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

// A lock that another thread holds is not taken by a deadline already past;
// once given back it is, and a waiter with time left takes it as soon as it is
// free.
TEST(TimedMutexTest, ALockWithADeadlineGivesUpOrTakesItWhenFree) {
  TimedMutex mu;
  Signal held, release;
  std::thread holder([&] {
    std::lock_guard lock(mu);
    held.Close();
    release.Wait();
  });
  ASSERT_TRUE(held.WaitFor(kTestPatience));
  EXPECT_FALSE(mu.try_lock_until(std::chrono::steady_clock::now()));
  std::thread waiter([&] {
    EXPECT_TRUE(mu.try_lock_until(std::chrono::steady_clock::now() + kTestPatience));
    mu.unlock();
  });
  release.Close();
  waiter.join();
  holder.join();
  EXPECT_TRUE(mu.try_lock_until(std::chrono::steady_clock::now()));
  mu.unlock();
}

}  // namespace
}  // namespace backup::utils
