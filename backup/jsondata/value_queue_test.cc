#include "backup/jsondata/value_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/read_ahead_hand_over.h"
#include "backup/utils/thread.h"

namespace backup::jsondata {
namespace {

using namespace std::chrono_literals;
using Taken = ValueQueue::Taken;

std::vector<std::string> AsVector(const std::deque<std::string>& values) {
  return {values.begin(), values.end()};
}

TEST(ValueQueueTest, PopAllTakesEverythingQueuedInOrder) {
  ValueQueue queue(10, 1000, 4);
  std::deque<std::string> out = {"stale"};
  EXPECT_EQ(queue.PopAll(0ms, &out), Taken::kNone);
  EXPECT_TRUE(out.empty());
  queue.Push("a");
  queue.Push("b");
  queue.Push("c");
  ASSERT_EQ(queue.PopAll(0ms, &out), Taken::kValues);
  EXPECT_EQ(AsVector(out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(queue.PopAll(0ms, &out), Taken::kNone);
}

// A consumer that would wait for an hour is woken by a full batch, or by Wake, after
// which it no longer waits at all: it finds the end once nothing is queued.
TEST(ValueQueueTest, ConsumerWokenByABatchOrByWake) {
  ValueQueue queue(10, 1000, 3);
  std::deque<std::string> got;
  utils::Thread consumer("consumer", [&] { queue.PopAll(1h, &got); });
  for (const char* v : {"1", "2", "3"}) queue.Push(v);
  consumer.Join();
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"1", "2", "3"}));

  Taken taken = Taken::kValues;
  utils::Thread waiter("waiter", [&] { taken = queue.PopAll(1h, &got); });
  queue.Wake();
  waiter.Join();
  EXPECT_EQ(taken, Taken::kFinished);
  queue.Push("4");
  ASSERT_EQ(queue.PopAll(1h, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"4"}));
  EXPECT_EQ(queue.PopAll(1h, &got), Taken::kFinished);
}

// Sealed, the queue wakes a consumer that would wait for an hour, hands it what
// is queued, and from then on has nothing, says it is sealed and never waits,
// even after Wake.
TEST(ValueQueueTest, SealWakesTheConsumerWithWhatIsQueued) {
  ValueQueue queue(10, 1000, 5);
  queue.Push("a");
  queue.Push("b");
  std::deque<std::string> got;
  Taken taken = Taken::kNone;
  utils::Thread consumer("consumer", [&] { taken = queue.PopAll(1h, &got); });
  queue.Seal();
  consumer.Join();
  EXPECT_EQ(taken, Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.PopAll(1h, &got), Taken::kSealed);
  queue.Wake();
  EXPECT_EQ(queue.PopAll(1h, &got), Taken::kSealed);
}

// A producer held back by a full queue goes on once the consumer has taken the values,
// and its value follows them.
TEST(ValueQueueTest, FullQueueHoldsProducersUntilTaken) {
  ValueQueue queue(2, 1000, 2);
  queue.Push("a");
  queue.Push("b");
  utils::Thread producer("producer", [&] { queue.Push("c"); });
  std::deque<std::string> got;
  ASSERT_EQ(queue.PopAll(1h, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"a", "b"}));
  producer.Join();
  ASSERT_EQ(queue.PopAll(0ms, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"c"}));
}

// The queue holds at most its bytes, counting those the consumer took and is
// not done with: a producer whose value does not fit waits, and wakes the
// consumer however few values it waits for; a value larger than all the
// bytes passes when nothing else is held, alone.
TEST(ValueQueueTest, BytesBoundTheQueueAndALargerValuePassesAlone) {
  ValueQueue queue(100, 10, 50);
  queue.Push("aaaa");
  queue.Push("bbbb");
  std::deque<std::string> got;
  std::atomic<bool> pushing{false};
  utils::Thread producer("producer", [&] {
    pushing = true;
    queue.Push("ccc");
  });
  ASSERT_EQ(queue.PopAll(1h, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"aaaa", "bbbb"}));
  // Taken, not done with: "ccc" still does not fit, however long it is given.
  while (!pushing) std::this_thread::yield();
  EXPECT_EQ(queue.PopAll(50ms, &got), Taken::kNone);
  EXPECT_TRUE(got.empty());
  queue.Done();
  producer.Join();
  utils::Thread large("large", [&] { queue.Push(std::string(25, 'x')); });
  ASSERT_EQ(queue.PopAll(1h, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{"ccc"}));
  queue.Done();
  large.Join();
  ASSERT_EQ(queue.PopAll(0ms, &got), Taken::kValues);
  EXPECT_EQ(AsVector(got), (std::vector<std::string>{std::string(25, 'x')}));
}

// A value pushed while its thread hands on a read-ahead share (a stream event's) keeps the
// share until the consumer is done with it, taken or not; a value pushed without one, or a
// hand-over whose value was never pushed, holds nothing past its own end.
TEST(ValueQueueTest, ReadAheadSharesGoBackOnceTheirValuesAreWritten) {
  utils::ReadAheadBudget budget(1000);
  ValueQueue queue(10, 1000, 1);
  auto push_handing_on = [&](std::size_t share, const char* value) {
    utils::ReadAheadHandOver hand_over(budget.TryTake(share));
    if (value != nullptr) queue.Push(value);
  };
  push_handing_on(100, "a");
  push_handing_on(200, nullptr);  // skipped: its share went back as its hand-over ended
  queue.Push("b");
  push_handing_on(30, "c");
  EXPECT_EQ(budget.Held(), 130u);
  std::deque<std::string> out;
  ASSERT_EQ(queue.PopAll(0ms, &out), Taken::kValues);
  push_handing_on(7, "d");  // queued while the others are being written
  EXPECT_EQ(budget.Held(), 137u);
  queue.Done();
  EXPECT_EQ(budget.Held(), 7u);
  ASSERT_EQ(queue.PopAll(0ms, &out), Taken::kValues);
  queue.Done();
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(ValueQueueTest, ManyProducersEveryValueOnceInEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 5000;
  ValueQueue queue(100, 1 << 20, 16);
  std::vector<utils::Thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back("producer", [&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.Push(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  std::deque<std::string> got;
  while (total < kProducers * kEach) {
    // The last values of all may fall short of a batch.
    if (queue.PopAll(1ms, &got) != Taken::kValues) continue;
    queue.Done();
    for (const std::string& v : got) {
      const int p = std::stoi(v.substr(0, v.find(':')));
      ASSERT_EQ(std::stoi(v.substr(v.find(':') + 1)), next[p]++);
      ++total;
    }
  }
  for (auto& t : producers) t.Join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace backup::jsondata
