// Wire helpers of the change-stream operations.

#include <gtest/gtest.h>

#include "nvkitcore/agent_dcp.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

// Each case checks that the wire flags clear the value-2 bit and set the value-1 bit, keeping
// every other bit; for example 7 (binary 111) loses 010 and becomes 5, and 0x10 gains 1 and
// becomes 0x11.
TEST(AgentDcpWire, OpenFlagsKeepTheUpperBitsAndAskForAProducer) {
  struct Case {
    DcpOpenFlag in, out;
  };
  for (const Case& c :
       {Case{5, 5}, Case{7, 5}, Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{0x10, 0x11}}) {
    EXPECT_EQ(DcpOpenWireFlags(c.in), c.out) << c.in;
  }
}

TEST(AgentDcpWire, FailoverEntriesAreSixteenBytesEachAndAPartialOneIsIgnored) {
  std::string value;
  // Appends `v` as eight big-endian bytes, the byte order the decoder reads.
  auto put = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) value += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0x1122334455667788ull);
  put(80);
  put(0xabcdef);
  put(0);
  value += "12345678";  // 40 bytes: two entries and half of a third
  // Each entry is two 8-byte words, the first word then the second, so 40 bytes give floor(40/16)
  // = 2 entries.
  auto entries = DecodeFailoverEntries(value);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (FailoverEntry{0x1122334455667788ull, 80}));
  EXPECT_EQ(entries[1], (FailoverEntry{0xabcdef, 0}));
  EXPECT_TRUE(DecodeFailoverEntries("").empty());
  // Fewer than 16 bytes hold no whole entry, so nothing is decoded.
  EXPECT_TRUE(DecodeFailoverEntries(std::string(15, 'x')).empty());
}

TEST(AgentDcpWire, StreamRequestExtrasLayout) {
  // The 48 bytes are six 8-byte slots: the 4-byte flags plus 4 zero bytes, then the third, fourth,
  // second, fifth and sixth arguments in that order.
  std::string x = StreamRequestExtras(0x20, 0x0102030405060708ull, 3, 9, 1, 2);
  ASSERT_EQ(x.size(), 48u);
  // Reads `width` bytes at `off` as a big-endian number.
  auto be = [&](std::size_t off, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(x[off + i]);
    return v;
  };
  EXPECT_EQ(be(0, 4), 0x20u);
  EXPECT_EQ(be(4, 4), 0u);
  EXPECT_EQ(be(8, 8), 3u);
  EXPECT_EQ(be(16, 8), 9u);
  EXPECT_EQ(be(24, 8), 0x0102030405060708ull);
  EXPECT_EQ(be(32, 8), 1u);
  EXPECT_EQ(be(40, 8), 2u);
}

// Status 0 yields an empty error, and 1 to 4 each map to their own named error.
TEST(AgentDcpWire, StreamEndStatuses) {
  EXPECT_FALSE(StreamEndStatusError(0));
  EXPECT_TRUE(StreamEndStatusError(1).Is(ErrStreamClosed()));
  EXPECT_TRUE(StreamEndStatusError(2).Is(ErrStreamStateChanged()));
  EXPECT_TRUE(StreamEndStatusError(3).Is(ErrStreamDisconnected()));
  EXPECT_TRUE(StreamEndStatusError(4).Is(ErrStreamTooSlow()));
  // A status outside 1 to 4 still yields a StreamEndError that keeps the raw code in its message
  // and in code().
  Error unknown = StreamEndStatusError(9);
  EXPECT_EQ(unknown.Message(), "stream closed for unknown reason (9)");
  ASSERT_NE(unknown.As<StreamEndError>(), nullptr);
  EXPECT_EQ(unknown.As<StreamEndError>()->code(), 9u);
}

TEST(AgentDcpWire, MultiPendingOpCancelsEveryHandleAndReportsAll) {
  struct Op : PendingOp {
    bool result;
    int calls = 0;
    explicit Op(bool r) : result(r) {}
    // Counts its calls, so the test can see whether the multi-op cancels every handle or stops
    // early.
    bool Cancel() override {
      ++calls;
      return result;
    }
  };
  auto a = std::make_shared<Op>(true), b = std::make_shared<Op>(false),
       c = std::make_shared<Op>(true);
  MultiPendingOp multi(3);
  multi.ops = {a, b, c};
  // One handle declines, so the combined result is false.
  EXPECT_FALSE(multi.Cancel());
  // All three are called, including c after b declines: a refusal does not cut the loop short.
  EXPECT_EQ(a->calls + b->calls + c->calls, 3);
  MultiPendingOp ok(1);
  ok.ops = {a};
  EXPECT_TRUE(ok.Cancel());
}

// A stream event's read-ahead share goes to the observer with a mutation, which may keep it
// with the value; with a deletion, an expiration, a snapshot marker or a stream end it goes
// back as the packet is decoded. Either way it goes back once.
TEST(AgentDcpWire, AMutationCarriesItsShareAndOtherEventsGiveTheirsBack) {
  struct Keeper final : StreamObserver {
    void Deletion(SeqNo, SeqNo, Cas, std::uint8_t, std::uint16_t, std::string,
                  std::string) override {}
    void End(std::uint16_t, const Error&) override {}
    void Expiration(SeqNo, SeqNo, Cas, std::uint16_t, std::string) override {}
    void Mutation(SeqNo, SeqNo, std::uint32_t, std::uint32_t, std::uint32_t, Cas, std::uint8_t,
                  std::uint16_t, std::string, std::string value,
                  backup::utils::ReadAheadBudget::Share share) override {
      EXPECT_EQ(value, "{}");
      // Keeping the share holds its read-ahead bytes until `kept` is reset.
      kept = std::move(share);
    }
    void SnapshotMarker(SeqNo, SeqNo, std::uint16_t, SnapshotState) override {}
    backup::utils::ReadAheadBudget::Share kept;
  };
  for (CommandCode opcode : {cmd::kDcpMutation, cmd::kDcpDeletion, cmd::kDcpExpiration,
                             cmd::kDcpSnapshotMarker, cmd::kDcpStreamEnd}) {
    SCOPED_TRACE(static_cast<int>(opcode));
    // Each event gets a fresh budget, so Held() reflects only the 40 bytes taken for that packet.
    backup::utils::ReadAheadBudget budget(100);
    MemdPacket packet;
    packet.opcode = opcode;
    packet.vbucket = 7;
    packet.extras = std::string(28, '\0');
    packet.key = "k";
    packet.value = "{}";
    Keeper keeper;
    Error end;
    DecodeStreamPacket(packet, budget.TryTake(40), 7, keeper, &end);
    // Only a mutation hands its share to the observer; every other event releases it during
    // decoding.
    EXPECT_EQ(budget.Held(), opcode == cmd::kDcpMutation ? 40u : 0u);
    // Resetting the kept share returns the mutation's 40 bytes, so every opcode ends with nothing
    // held.
    keeper.kept.Reset();
    EXPECT_EQ(budget.Held(), 0u);
  }
}

}  // namespace
}  // namespace nvkitcore
