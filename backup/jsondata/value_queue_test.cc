#include "backup/jsondata/value_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/thread.h"

namespace backup::jsondata {
namespace {

using namespace std::chrono_literals;
using Batch = ValueQueue::Batch;
using Taken = ValueQueue::Taken;
using Share = utils::ReadAheadBudget::Share;

std::vector<std::string> AsVector(const Batch& batch) {
  std::vector<std::string> values;
  for (const ValueQueue::Item& item : batch.items) values.push_back(item.value);
  return values;
}

TEST(ValueQueueTest, PopAllTakesEverythingQueuedInOrder) {
  ValueQueue queue(10, 1000, 4);
  Batch out;
  out.items.push_back({"stale", {}});
  EXPECT_EQ(queue.PopAll(0ms, &out), Taken::kNone);
  EXPECT_TRUE(out.items.empty());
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
  Batch got;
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
  Batch got;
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
  Batch got;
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
  Batch got;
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
  EXPECT_TRUE(got.items.empty());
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

// A value's read-ahead share travels with it to the consumer: a value of kOwnShareFrom bytes
// or more keeps its own beside it, to give back once that value is written; the smaller
// values' are joined, to give back once they are all written. A value pushed without one
// holds nothing of the budget, and the values after it keep theirs.
TEST(ValueQueueTest, ReadAheadSharesTravelWithTheirValues) {
  constexpr size_t kLarge = ValueQueue::kOwnShareFrom;
  struct Pushed {
    size_t size;
    size_t share;  // none when 0
    bool own;
  };
  const Pushed pushed[] = {
      {1, 100, false},
      {kLarge, 0, true},  // nothing paid for it, before large values that were paid for
      {kLarge, size_t{2} << 20, true},
      {1, 0, false},
      {kLarge - 1, 20, false},  // just short of its own share
      {kLarge + 1, size_t{3} << 20, true},
      {1, 10, false},
  };
  utils::ReadAheadBudget budget(100 << 20);
  ValueQueue queue(10, 100 << 20, 1);
  size_t joined = 0;
  for (const Pushed& p : pushed) {
    queue.Push(std::string(p.size, 'x'), p.share != 0 ? budget.TryTake(p.share) : Share());
    if (!p.own) joined += p.share;
  }
  Batch out;
  ASSERT_EQ(queue.PopAll(0ms, &out), Taken::kValues);
  queue.Push("d", budget.TryTake(7));  // queued while the others are being written
  ASSERT_EQ(out.items.size(), std::size(pushed));
  for (size_t i = 0; i < out.items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.items[i].value.size(), pushed[i].size);
    EXPECT_EQ(static_cast<bool>(out.items[i].share), pushed[i].own && pushed[i].share != 0);
    EXPECT_EQ(out.items[i].share.Bytes(), pushed[i].own ? pushed[i].share : 0);
  }
  ASSERT_EQ(out.shares.size(), 1u);
  EXPECT_EQ(out.shares[0].Bytes(), joined);
  for (ValueQueue::Item& item : out.items) item.share.Reset();  // the large values written
  EXPECT_EQ(budget.Held(), joined + 7);
  queue.Done();
  ASSERT_EQ(queue.PopAll(0ms, &out), Taken::kValues);  // the rest goes back
  EXPECT_EQ(budget.Held(), 7u);
  out.Clear();
  EXPECT_EQ(budget.Held(), 0u);
}

// A consumer that would wait an hour for a batch of ten takes what is queued as soon as a
// reader says it is about to wait for room, and then, as long as a reader waits in the line
// of the queue's budget, takes each value as it comes: values that hold room a reader wants
// are never left waiting for a batch.
TEST(ValueQueueTest, AConsumerDoesNotWaitForABatchWhileRoomIsWanted) {
  auto budget = std::make_shared<utils::ReadAheadBudget>(100);
  ValueQueue queue(10, 1000, 10, budget);
  Batch batches[3];
  std::atomic<int> taken{0};
  utils::Thread consumer("consumer", [&] {
    for (Batch& batch : batches) {
      if (queue.PopAll(1h, &batch) == Taken::kValues) ++taken;
    }
  });
  queue.Push("a", budget->TryTake(60));
  utils::ReadAheadBudget::Share b_share = budget->TryTake(30);
  // A reader says so, and waits for more room than is left.
  queue.RoomWanted();
  utils::ReadAheadBudget::Waiter waiter;
  utils::ReadAheadBudget::Share granted;
  utils::Thread reader("reader", [&] { granted = budget->Take(50, waiter); });
  EXPECT_TRUE(utils::Eventually([&] { return taken.load() == 1; }));
  ASSERT_TRUE(utils::Eventually([&] { return budget->Waiting() == 1; }));
  queue.Push("b", std::move(b_share));
  EXPECT_TRUE(utils::Eventually([&] { return taken.load() == 2; }));
  queue.Push("c");
  EXPECT_TRUE(utils::Eventually([&] { return taken.load() == 3; }));
  queue.Wake();  // unblocks a consumer that failed to take any of them
  consumer.Join();
  EXPECT_EQ(AsVector(batches[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(AsVector(batches[1]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(AsVector(batches[2]), (std::vector<std::string>{"c"}));
  batches[0].Clear();  // "a" written: its room goes to the reader
  reader.Join();
  EXPECT_EQ(granted.Bytes(), 50u);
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
  Batch got;
  while (total < kProducers * kEach) {
    // The last values of all may fall short of a batch.
    if (queue.PopAll(1ms, &got) != Taken::kValues) continue;
    queue.Done();
    for (const std::string& v : AsVector(got)) {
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
