#include "nvkitcore/memd_conn.h"

#include "nvkitcore/errors.h"
#include "nvkitcore/tcp_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "nvkitcore/fake_kv_peer_for_test.h"

namespace nvkitcore {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<MemdConn> Dial(const std::string& address) {
  auto conn = DialMemdConn(address, nullptr, Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
  return conn.ok() ? *conn : nullptr;
}

MemdPacket Numbered(int i) {
  MemdPacket p;
  p.magic = kResMagic;
  p.opcode = cmd::kGet;
  p.opaque = static_cast<std::uint32_t>(i);
  p.extras = std::string(4, static_cast<char>(i));
  p.key = "key-" + std::to_string(i);
  p.value = std::string(static_cast<std::size_t>(i) * 397 % 9001, static_cast<char>('a' + i % 26));
  return p;
}

TEST(MemdConnTest, PacketsCrossingBufferBoundaries) {
  constexpr int kCount = 60;
  FakeKvPeer peer([](PeerConn& conn, int) {
    std::string wire;
    for (int i = 0; i < kCount; ++i) AppendMemdPacket(Numbered(i), wire);
    // Dribble the bytes out in odd-sized pieces.
    for (std::size_t off = 0; off < wire.size(); off += 4093) {
      conn.WriteRaw(wire.substr(off, 4093));
    }
    MemdPacket ignored;
    conn.ReadPacket(ignored);  // wait for the client to hang up
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->RemoteAddr(), peer.Address());
  EXPECT_EQ(conn->LocalAddr().rfind("127.0.0.1:", 0), 0u);
  for (int i = 0; i < kCount; ++i) {
    MemdPacket p;
    ASSERT_FALSE(conn->ReadPacket(p)) << i;
    MemdPacket want = Numbered(i);
    EXPECT_EQ(p.opaque, want.opaque);
    EXPECT_EQ(p.extras, want.extras);
    EXPECT_EQ(p.key, want.key);
    EXPECT_EQ(p.value, want.value) << i;
  }
  EXPECT_FALSE(conn->Close());
}

// A buffer the packet holds is filled again when it fits and is not far larger than the
// value; otherwise the value gets a buffer of its own size.
TEST(MemdConnTest, HeldValueBufferIsReusedOnlyWhenItFits) {
  struct Case {
    std::size_t held;
    std::size_t value;
    bool reused;
  } cases[] = {{6000, 5000, true},    {5000, 5000, true}, {100, 5000, false},
               {64 << 10, 10, false}, {200, 100, true},   {1000, 0, false}};
  FakeKvPeer peer([&](PeerConn& conn, int) {
    std::string wire;
    for (const Case& c : cases) {
      MemdPacket p = Numbered(1);
      p.value = std::string(c.value, 'v');
      AppendMemdPacket(p, wire);
    }
    conn.WriteRaw(wire);
    MemdPacket ignored;
    conn.ReadPacket(ignored);
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held for " + std::to_string(c.value));
    MemdPacket p;
    p.value.reserve(c.held);
    const char* held = p.value.data();
    ASSERT_FALSE(conn->ReadPacket(p));
    EXPECT_EQ(p.value, std::string(c.value, 'v'));
    EXPECT_EQ(p.value.data() == held, c.reused);
    EXPECT_LE(p.value.capacity(), std::max(c.held, 2 * c.value + 64));
    if (!c.reused) {
      EXPECT_LE(p.value.capacity(), std::max<std::size_t>(c.value, 15));
    }
  }
  EXPECT_FALSE(conn->Close());
}

// A stream that hands out scripted pieces, one per read, then reports its end.
class PiecesStream final : public ByteStream {
 public:
  explicit PiecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  backup::utils::Result<std::size_t> Read(char* data, std::size_t size) override {
    if (next_ == pieces_.size()) return ErrEndOfStream();
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), size);
    std::copy(piece.begin(), piece.end(), data);
    return piece.size();
  }
  backup::utils::Error WriteAll(const char*, std::size_t) override { return {}; }
  backup::utils::Error Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// The reader is told whether the next packet is already in hand, so that it can hold the
// wake-ups of the answers it resolves until it would wait for the peer.
TEST(MemdConnTest, TellsWhetherAWholePacketIsInHand) {
  std::string wire;
  for (int i = 1; i <= 3; ++i) AppendMemdPacket(Numbered(i), wire);
  std::string first_two;
  AppendMemdPacket(Numbered(1), first_two);
  AppendMemdPacket(Numbered(2), first_two);
  // The first read brings two packets and a header with part of its body; the second
  // the rest of the third packet.
  const std::size_t cut = first_two.size() + kMemdHeaderSize + 3;
  MemdTcpConn conn(std::make_unique<PiecesStream>(
                       std::vector<std::string>{wire.substr(0, cut), wire.substr(cut)}),
                   "127.0.0.1:2");
  struct Step {
    bool whole_before;  // HasWholePacket before the read
    int opaque;         // the packet the read gives
  } steps[] = {{false, 1}, {true, 2}, {false, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.opaque);
    EXPECT_EQ(conn.HasWholePacket(), step.whole_before);
    MemdPacket p;
    ASSERT_FALSE(conn.ReadPacket(p));
    EXPECT_EQ(p.opaque, static_cast<std::uint32_t>(step.opaque));
  }
  EXPECT_FALSE(conn.HasWholePacket());
}

TEST(MemdConnTest, PartialPacketThenEndOfStream) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    std::string wire;
    AppendMemdPacket(Numbered(5), wire);
    conn.WriteRaw(wire.substr(0, wire.size() - 3));
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  MemdPacket p;
  EXPECT_EQ(conn->ReadPacket(p), ErrEndOfStream());
}

TEST(MemdConnTest, OversizedBodyIsAProtocolError) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    std::string header(24, '\0');
    header[0] = static_cast<char>(0x81);
    header[8] = 0x10;  // 256 MiB + 1
    header[11] = 0x01;
    conn.WriteRaw(header);
    MemdPacket ignored;
    conn.ReadPacket(ignored);
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  MemdPacket p;
  backup::utils::Error err = conn->ReadPacket(p);
  EXPECT_TRUE(err.Is(ErrMalformedPacket())) << err.Message();
  EXPECT_TRUE(err.Is(ErrProtocol())) << err.Message();
  conn->Close();
}

// A refused packet still names what it was: its header fields, and its extras and key
// when they lie within the body, so the request it belonged to can be told why.
TEST(MemdConnTest, OversizedPacketKeepsItsHeaderExtrasAndKey) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket m;
    m.magic = kReqMagic;
    m.opcode = cmd::kDcpMutation;
    m.vbucket = 7;
    m.opaque = 42;
    m.extras = "xtra";
    m.key = "doc-1";
    std::string wire;
    AppendMemdPacket(m, wire);
    wire[8] = static_cast<char>(0xff);  // the body claims about 4 GiB
    conn.WriteRaw(wire);
    MemdPacket ignored;
    conn.ReadPacket(ignored);
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  MemdPacket p;
  EXPECT_TRUE(conn->ReadPacket(p).Is(ErrProtocol()));
  EXPECT_EQ(p.magic, kReqMagic);
  EXPECT_EQ(p.opcode, cmd::kDcpMutation);
  EXPECT_EQ(p.vbucket, 7);
  EXPECT_EQ(p.opaque, 42u);
  EXPECT_EQ(p.extras, "xtra");
  EXPECT_EQ(p.key, "doc-1");
  EXPECT_TRUE(p.value.empty());
  conn->Close();
}

TEST(MemdConnTest, CloseWakesABlockedReader) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket ignored;
    conn.ReadPacket(ignored);
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  backup::utils::Error read_err;
  std::thread reader([&] {
    MemdPacket p;
    read_err = conn->ReadPacket(p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(conn->Close());
  reader.join();
  EXPECT_TRUE(read_err);
  MemdPacket p;
  p.magic = kReqMagic;
  EXPECT_TRUE(conn->WritePacket(p));
  EXPECT_TRUE(conn->Close());  // a second close reports the closed stream
}

TEST(MemdConnTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<int> good{0};
  FakeKvPeer peer([&](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
      if (p.value == std::string(p.value.size(), p.key[0])) good.fetch_add(1);
    }
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        MemdPacket p;
        p.magic = kReqMagic;
        p.opcode = cmd::kSet;
        p.key = std::string(1, static_cast<char>('a' + t));
        p.value = std::string(100 + i * 37, static_cast<char>('a' + t));
        ASSERT_FALSE(conn->WritePacket(p));
      }
    });
  }
  for (auto& w : writers) w.join();
  conn->Close();
  EXPECT_TRUE(backup::utils::Eventually([&] { return good.load() == kThreads * kPerThread; }))
      << good.load();
}

// Packets written together arrive whole and in order whatever their values: empty,
// copied next to their header, or sent from where they are held (shared or owned). More
// parts than one system call takes, and more bytes than the socket holds at once, so the
// writes go out in several calls that each may stop within a part.
TEST(MemdConnTest, PacketsWrittenTogetherArriveWholeAndInOrder) {
  constexpr int kCount = 1500;
  auto value_of = [](int i) {
    static const std::size_t kSizes[] = {0, 1, 255, 256, 300, 5000, 70000};
    return std::string(kSizes[i % 7], static_cast<char>('a' + i % 26));
  };
  std::vector<MemdPacket> packets(kCount);
  for (int i = 0; i < kCount; ++i) {
    MemdPacket& p = packets[i];
    p.magic = kReqMagic;
    p.opcode = cmd::kSet;
    p.opaque = static_cast<std::uint32_t>(i);
    p.extras = std::string(8, static_cast<char>(i));
    p.key = "k" + std::to_string(i);
    if (i % 2 == 0) {
      p.value = value_of(i);
    } else {
      p.shared_value = std::make_shared<const std::string>(value_of(i));
    }
  }
  std::mutex mu;
  std::vector<MemdPacket> got;
  FakeKvPeer peer([&](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
      std::lock_guard lock(mu);
      got.push_back(p);
    }
  });
  auto conn = Dial(peer.Address());
  ASSERT_TRUE(conn);
  std::vector<const MemdPacket*> batch;
  for (const MemdPacket& p : packets) batch.push_back(&p);
  ASSERT_FALSE(conn->WritePackets(batch));
  ASSERT_TRUE(backup::utils::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == packets.size();
  }));
  conn->Close();
  std::lock_guard lock(mu);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].opaque, static_cast<std::uint32_t>(i));
    EXPECT_EQ(got[i].extras, packets[i].extras) << i;
    EXPECT_EQ(got[i].key, packets[i].key) << i;
    EXPECT_EQ(got[i].value, value_of(i)) << i;
  }
}

TEST(MemdConnTest, DialFailures) {
  const int port = FreeLoopbackPort();
  auto refused = DialMemdConn("127.0.0.1:" + std::to_string(port), nullptr,
                              Clock::now() + std::chrono::seconds(2));
  EXPECT_FALSE(refused.ok());
  auto late = DialMemdConn("127.0.0.1:" + std::to_string(port), nullptr,
                           Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(late.ok());
  auto no_port = DialMemdConn("127.0.0.1", nullptr, Clock::now() + std::chrono::seconds(2));
  EXPECT_FALSE(no_port.ok());
}

TEST(MemdConnTest, SplitHostPortForms) {
  std::string host, port;
  ASSERT_FALSE(SplitHostPort("[::1]:11210", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "11210");
  ASSERT_FALSE(SplitHostPort("node1:11207", host, port));
  EXPECT_EQ(host, "node1");
  EXPECT_EQ(port, "11207");
  EXPECT_TRUE(SplitHostPort("::1:80", host, port));
  EXPECT_TRUE(SplitHostPort("[::1]", host, port));
}

}  // namespace
}  // namespace nvkitcore
