#include "nvkitcore/stream_packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"

namespace nvkitcore {
namespace {

using backup::utils::Eventually;
using backup::utils::kTestPatience;
using Batch = std::vector<std::shared_ptr<MemdQResponse>>;

std::shared_ptr<MemdQResponse> PacketNumbered(std::uint32_t n) {
  auto packet = std::make_shared<MemdQResponse>();
  packet->packet.opaque = n;
  return packet;
}

// Stops the queue when the test has not finished within the patience, so that a side
// that was never woken fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(StreamPacketQueue& queue)
      : thread_("watchdog", [this, &queue] {
          if (finished_.WaitFor(kTestPatience)) return;
          fired_.store(true);
          queue.Stop();
        }) {}
  ~Watchdog() {
    finished_.Close();
    thread_.Join();
  }
  bool Fired() const { return fired_.load(); }

 private:
  backup::utils::Signal finished_;
  std::atomic<bool> fired_{false};
  backup::utils::Thread thread_;
};

// Every packet arrives once, in the order pushed, and the bytes queued never reach past the
// bound by more than the last packet admitted. Run flat out and with each side pausing
// now and then (so that the other one goes all the way to sleeping and must be woken),
// with a bound that never fills and with one that holds only a few packets.
TEST(StreamPacketQueueTest, TakesEveryPacketOnceInOrder) {
  constexpr std::uint32_t kPackets = 20000;
  constexpr std::size_t kPacketBytes = 100;
  struct Case {
    std::size_t bound;
    std::uint32_t taker_pauses_every;  // 0: never
    std::uint32_t giver_pauses_every;
  };
  constexpr std::size_t kNeverFull = 1 << 30;
  for (const Case c :
       {Case{kNeverFull, 0, 0}, Case{kNeverFull, 97, 0}, Case{kNeverFull, 0, 89},
        Case{kNeverFull, 61, 53}, Case{350, 0, 0}, Case{350, 97, 0}, Case{350, 0, 89}}) {
    SCOPED_TRACE(testing::Message()
                 << "bound " << c.bound << ", taker pauses every " << c.taker_pauses_every
                 << ", giver every " << c.giver_pauses_every);
    auto pause_on = [](std::uint32_t every, std::uint32_t i) {
      if (every != 0 && i % every == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    StreamPacketQueue queue(c.bound);
    std::vector<std::uint32_t> taken;
    std::size_t largest_batch = 0;
    backup::utils::Thread taker("taker", [&] {
      Batch batch, spent;
      while (queue.TakeAll(batch, spent)) {
        largest_batch = std::max(largest_batch, batch.size());
        for (const auto& packet : batch) {
          taken.push_back(packet->packet.opaque);
          pause_on(c.taker_pauses_every, packet->packet.opaque);
        }
        if (taken.size() == kPackets) return;
      }
    });
    {
      Watchdog watchdog(queue);
      for (std::uint32_t i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(queue.Push(PacketNumbered(i), kPacketBytes))
            << "packet " << i << (watchdog.Fired() ? ": a side was never woken" : "");
        pause_on(c.giver_pauses_every, i);
      }
      taker.Join();
      EXPECT_FALSE(watchdog.Fired());
    }
    ASSERT_EQ(taken.size(), kPackets);
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(taken[i], i);
    // Admitted while below the bound: at most four of 100 bytes under a bound of 350.
    if (c.bound < kPackets * kPacketBytes) {
      EXPECT_LE(largest_batch, 4u);
    }
  }
}

// A packet is admitted while the bytes queued are below the bound, however large it is;
// the packet after the bound is reached waits until the worker has taken the queue.
TEST(StreamPacketQueueTest, AdmitsWhileBelowTheBoundThenWaitsForTheWorker) {
  struct Case {
    const char* name;
    std::vector<std::size_t> admitted;  // each pushed without waiting
    std::size_t waits;                  // pushed next: waits for the worker
  };
  const Case cases[] = {
      {"up to the bound and one past it", {300, 300, 300, 300}, 300},
      {"one packet larger than the bound", {5000}, 10},
      {"exactly the bound", {1000}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPacketQueue queue(1000);
    Watchdog watchdog(queue);
    std::uint32_t n = 0;
    for (const std::size_t bytes : c.admitted) ASSERT_TRUE(queue.Push(PacketNumbered(n++), bytes));
    const std::uint32_t last = n;
    std::atomic<bool> pushed{false};
    backup::utils::Thread reader("reader",
                                 [&] { pushed.store(queue.Push(PacketNumbered(last), c.waits)); });
    ASSERT_TRUE(Eventually([&] { return queue.ReaderSleeps(); }))
        << "the push past the bound did not wait";
    EXPECT_FALSE(pushed.load());
    Batch batch, spent;
    ASSERT_TRUE(queue.TakeAll(batch, spent));
    ASSERT_EQ(batch.size(), c.admitted.size());
    for (std::uint32_t i = 0; i < last; ++i) EXPECT_EQ(batch[i]->packet.opaque, i);
    reader.Join();
    EXPECT_TRUE(pushed.load());
    ASSERT_TRUE(queue.TakeAll(batch, spent));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->packet.opaque, last);
    EXPECT_FALSE(watchdog.Fired());
  }
}

// A worker that was busy finds everything queued meanwhile in one batch.
TEST(StreamPacketQueueTest, OneTakeHandsOverEverythingQueued) {
  StreamPacketQueue queue(1 << 20);
  for (std::uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(queue.Push(PacketNumbered(i), 60));
  Batch batch, spent;
  ASSERT_TRUE(queue.TakeAll(batch, spent));
  ASSERT_EQ(batch.size(), 500u);
  for (std::uint32_t i = 0; i < 500; ++i) EXPECT_EQ(batch[i]->packet.opaque, i);
}

// Stop releases a reader waiting for room and a worker waiting for packets; what was
// queued is dropped, never taken, and later calls on either side end at once.
TEST(StreamPacketQueueTest, StopReleasesBothSidesAndDropsWhatIsQueued) {
  {
    StreamPacketQueue queue(100);
    std::weak_ptr<MemdQResponse> queued;
    {
      auto packet = PacketNumbered(1);
      queued = packet;
      ASSERT_TRUE(queue.Push(std::move(packet), 100));
    }
    std::atomic<int> result{-1};
    backup::utils::Thread reader("reader",
                                 [&] { result.store(queue.Push(PacketNumbered(2), 10) ? 1 : 0); });
    ASSERT_TRUE(Eventually([&] { return queue.ReaderSleeps(); }));
    queue.Stop();
    reader.Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(queued.expired()) << "a dropped packet is let go of";
    Batch batch, spent;
    EXPECT_FALSE(queue.TakeAll(batch, spent));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(queue.Push(PacketNumbered(3), 10));
  }
  {
    StreamPacketQueue queue(100);
    std::atomic<int> result{-1};
    backup::utils::Thread worker("worker", [&] {
      Batch batch, spent;
      result.store(queue.TakeAll(batch, spent) ? 1 : 0);
    });
    queue.Stop();
    worker.Join();
    EXPECT_EQ(result.load(), 0);
  }
}

// A finished queue takes nothing more, while the worker still takes what was queued
// before; then it ends for the worker too. A worker waiting for packets is woken.
TEST(StreamPacketQueueTest, FinishedQueueStillHandsOverWhatIsQueued) {
  {
    StreamPacketQueue queue(1 << 20);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(PacketNumbered(i), 60));
    queue.Finish();
    EXPECT_FALSE(queue.Push(PacketNumbered(3), 60));
    Batch batch, spent;
    ASSERT_TRUE(queue.TakeAll(batch, spent));
    ASSERT_EQ(batch.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(batch[i]->packet.opaque, i);
    EXPECT_FALSE(queue.TakeAll(batch, spent));
    EXPECT_FALSE(queue.Stopped());
    queue.Stop();  // a finished queue may still be stopped
    EXPECT_TRUE(queue.Stopped());
  }
  {
    StreamPacketQueue queue(1 << 20);
    std::atomic<int> result{-1};
    backup::utils::Thread worker("worker", [&] {
      Batch batch, spent;
      result.store(queue.TakeAll(batch, spent) ? 1 : 0);
    });
    queue.Finish();
    worker.Join();
    EXPECT_EQ(result.load(), 0);
  }
  {
    StreamPacketQueue queue(1 << 20);
    ASSERT_TRUE(queue.Push(PacketNumbered(0), 60));
    queue.Stop();
    queue.Finish();  // does not undo the stop
    Batch batch, spent;
    EXPECT_FALSE(queue.TakeAll(batch, spent));
  }
}

// Records the worker gives back with a TakeAll reach the reader's Spare once it pushes
// after that, up to the spares' room; the rest are freed.
TEST(StreamPacketQueueTest, SpentRecordsGoBackToTheReader) {
  StreamPacketQueue queue(1 << 20);
  EXPECT_EQ(queue.Spare(), nullptr);
  const std::size_t kMany = StreamPacketQueue::kMaxSpares + 10;
  for (std::uint32_t i = 0; i < kMany; ++i) ASSERT_TRUE(queue.Push(PacketNumbered(i), 60));
  Batch batch, spent;
  ASSERT_TRUE(queue.TakeAll(batch, spent));
  std::vector<MemdQResponse*> given_back;
  for (auto& packet : batch) {
    given_back.push_back(packet.get());
    spent.push_back(std::move(packet));
  }
  ASSERT_TRUE(queue.Push(PacketNumbered(9999), 60));
  ASSERT_TRUE(queue.TakeAll(batch, spent));  // gives them back
  EXPECT_TRUE(spent.empty());
  EXPECT_EQ(queue.Spare(), nullptr);
  ASSERT_TRUE(queue.Push(PacketNumbered(10000), 60));  // the reader picks them up
  std::size_t spares = 0;
  while (auto spare = queue.Spare()) {
    EXPECT_NE(std::find(given_back.begin(), given_back.end(), spare.get()), given_back.end());
    ++spares;
  }
  EXPECT_EQ(spares, StreamPacketQueue::kMaxSpares);
}

}  // namespace
}  // namespace nvkitcore
