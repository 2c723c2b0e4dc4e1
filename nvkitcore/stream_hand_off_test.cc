#include "nvkitcore/stream_hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backup/utils/thread.h"

namespace nvkitcore {
namespace {

std::shared_ptr<MemdQResponse> PacketNumbered(std::uint32_t n) {
  auto packet = std::make_shared<MemdQResponse>();
  packet->packet.opaque = n;
  return packet;
}

// Every packet arrives once, in the order given, and a Give returns only once its packet
// has been taken: when the taker holds packet i, at most i + 1 Gives have returned.
TEST(StreamHandOffTest, TakesInOrderAndNeverRunsAheadOfTheTaker) {
  constexpr std::uint32_t kPackets = 20000;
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
    }
  });
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(hand_off.Give(PacketNumbered(i)));
    gives_returned.fetch_add(1);
  }
  hand_off.Stop();
  taker.Join();
  ASSERT_EQ(taken.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(taken[i], i);
  EXPECT_EQ(furthest_ahead, 0u);
}

// Stop releases a giver whose packet nobody takes and a taker that waits for nothing;
// later calls on either side end at once.
TEST(StreamHandOffTest, StopReleasesBothSides) {
  {
    StreamHandOff hand_off;
    std::atomic<int> result{-1};
    backup::utils::Thread giver("giver",
                                [&] { result.store(hand_off.Give(PacketNumbered(1)) ? 1 : 0); });
    hand_off.Stop();
    giver.Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(hand_off.Give(PacketNumbered(2)));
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

}  // namespace
}  // namespace nvkitcore
