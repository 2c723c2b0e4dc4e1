/*
 * Tests BlockingQueue's bound and FIFO order, how Close drains and then ends pops, that nothing is
 * lost among many threads, and that Close wakes a blocked producer.
 */
#include "backup/utils/blocking_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace backup::utils {
namespace {

TEST(BlockingQueueTest, BoundedAndFifo) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  // The queue is empty and open, so PopFor returns nullopt once its 5ms pass.
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(5)), std::nullopt);
}

TEST(BlockingQueueTest, CloseDrainsThenEnds) {
  BlockingQueue<int> q(4);
  q.Push(1);
  q.Close();
  EXPECT_FALSE(q.Push(2));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(q.done());
}

TEST(BlockingQueueTest, ManyProducersManyConsumersLoseNothing) {
  BlockingQueue<int> q(8);
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(i));
    });
  }
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
    });
  }
  for (auto& t : producers) t.join();
  // Closing only after every producer has joined lets the consumers' Pop loops end with nullopt
  // after the last item, not before.
  q.Close();
  for (auto& t : consumers) t.join();
  // Each producer pushes 1 to 5000, which sums to 12502500, so four producers give 50010000.
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(BlockingQueueTest, CloseWakesBlockedProducer) {
  BlockingQueue<int> q(1);
  q.Push(0);
  std::thread t([&] { EXPECT_FALSE(q.Push(1)); });
  // The sleep lets the thread block on the full queue; Push after Close fails as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Close();
  t.join();
}

}  // namespace
}  // namespace backup::utils
