#include "nvkitcore/stream_hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backup/utils/signal.h"
#include "backup/utils/thread.h"

namespace nvkitcore {
namespace {

std::shared_ptr<MemdQResponse> PacketNumbered(std::uint32_t n) {
  auto packet = std::make_shared<MemdQResponse>();
  packet->packet.opaque = n;
  return packet;
}

// Every packet arrives once, in the order given, and a Give returns only once its packet
// has been taken: when the taker holds packet i, at most i + 1 Gives have returned. Run
// flat out, and with each side pausing now and then, so that the other one goes all the
// way to sleeping in the kernel and must be woken.
TEST(StreamHandOffTest, TakesInOrderAndNeverRunsAheadOfTheTaker) {
  constexpr std::uint32_t kPackets = 20000;
  struct Pacing {
    std::uint32_t taker_pauses_every;  // 0: never
    std::uint32_t giver_pauses_every;
  };
  for (const Pacing pacing : {Pacing{0, 0}, Pacing{97, 0}, Pacing{0, 89}, Pacing{61, 53}}) {
    SCOPED_TRACE(testing::Message() << "taker pauses every " << pacing.taker_pauses_every
                                    << ", giver every " << pacing.giver_pauses_every);
    auto pause_on = [](std::uint32_t every, std::uint32_t i) {
      if (every != 0 && i % every == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    StreamHandOff hand_off;
    std::atomic<std::uint32_t> gives_returned{0};
    std::vector<std::uint32_t> taken;
    std::uint32_t furthest_ahead = 0;
    backup::utils::Thread taker("taker", [&] {
      for (;;) {
        std::shared_ptr<MemdQResponse> packet = hand_off.Take();
        if (!packet) return;
        const std::uint32_t returned = gives_returned.load();
        const std::uint32_t held = static_cast<std::uint32_t>(taken.size()) + 1;
        if (returned > held) furthest_ahead = std::max(furthest_ahead, returned - held);
        taken.push_back(packet->packet.opaque);
        pause_on(pacing.taker_pauses_every, packet->packet.opaque);
      }
    });
    // A lost wake-up leaves both sides asleep for good: after a generous bound the watchdog
    // stops the hand-over, which wakes them, so that the test fails instead of hanging.
    backup::utils::Signal finished;
    std::atomic<bool> timed_out{false};
    backup::utils::Thread watchdog("watchdog", [&] {
      if (finished.WaitFor(std::chrono::seconds(120))) return;
      timed_out.store(true);
      hand_off.Stop();
    });
    struct CloseOnExit {
      backup::utils::Signal& signal;
      ~CloseOnExit() { signal.Close(); }
    } close_finished{finished};
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      std::shared_ptr<MemdQResponse> packet = PacketNumbered(i);
      ASSERT_TRUE(hand_off.Give(packet))
          << "packet " << i << (timed_out.load() ? ": a side was never woken" : "");
      gives_returned.fetch_add(1);
      pause_on(pacing.giver_pauses_every, i);
    }
    hand_off.Stop();
    taker.Join();
    ASSERT_EQ(taken.size(), kPackets);
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(taken[i], i);
    EXPECT_EQ(furthest_ahead, 0u);
  }
}

// Stop releases a giver whose packet nobody takes and a taker that waits for nothing;
// later calls on either side end at once.
TEST(StreamHandOffTest, StopReleasesBothSides) {
  {
    StreamHandOff hand_off;
    std::atomic<int> result{-1};
    backup::utils::Thread giver("giver", [&] {
      std::shared_ptr<MemdQResponse> packet = PacketNumbered(1);
      result.store(hand_off.Give(packet) ? 1 : 0);
    });
    hand_off.Stop();
    giver.Join();
    EXPECT_EQ(result.load(), 0);
    std::shared_ptr<MemdQResponse> late = PacketNumbered(2);
    EXPECT_FALSE(hand_off.Give(late));
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(hand_off.Take(), nullptr);
  }
  {
    StreamHandOff hand_off;
    std::shared_ptr<MemdQResponse> got = PacketNumbered(0);
    backup::utils::Thread taker("taker", [&] { got = hand_off.Take(); });
    hand_off.Stop();
    taker.Join();
    EXPECT_EQ(got, nullptr);
  }
}

// A packet the taker gives back with its Take comes out of the Give whose packet that
// Take took (the packet given before); without one the Give comes back empty-handed.
TEST(StreamHandOffTest, SpentPacketsGoBackToTheGiver) {
  constexpr std::uint32_t kPackets = 2000;
  StreamHandOff hand_off;
  backup::utils::Thread taker("taker", [&] {
    std::shared_ptr<MemdQResponse> spent;
    for (;;) {
      std::shared_ptr<MemdQResponse> packet = hand_off.Take(std::move(spent));
      if (!packet) return;
      // Every other packet goes back, marked as spent by the taker.
      if (packet->packet.opaque % 2 == 0) {
        packet->packet.key = "spent";
        spent = std::move(packet);
      }
    }
  });
  // What each Give came back with, checked once the taker has ended.
  std::vector<std::shared_ptr<MemdQResponse>> came_back;
  std::vector<MemdQResponse*> given;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    std::shared_ptr<MemdQResponse> packet = PacketNumbered(i);
    given.push_back(packet.get());
    if (!hand_off.Give(packet)) break;
    came_back.push_back(std::move(packet));
  }
  hand_off.Stop();
  taker.Join();
  ASSERT_EQ(came_back.size(), kPackets);
  std::uint32_t back = 0;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    if (i % 2 == 1) {
      ASSERT_EQ(came_back[i].get(), given[i - 1]) << i;
      EXPECT_EQ(came_back[i]->packet.key, "spent");
      ++back;
    } else {
      EXPECT_EQ(came_back[i], nullptr) << i;
    }
  }
  EXPECT_EQ(back, kPackets / 2);
}

}  // namespace
}  // namespace nvkitcore
