// A connection client whose reader takes a share of a read-ahead budget before it reads each
// stream event: it reads nothing more while there is no room, says so before it waits,
// answers the no-ops already received meanwhile, is not taken for silent, and hands each
// share on with its event.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "backup/utils/read_ahead_budget.h"
#include "nvkitcore/byte_stream.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_conn.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::Eventually;
using backup::utils::kTestPatience;
using backup::utils::ReadAheadBudget;

// A byte stream the test feeds by hand: each Feed arrives as one read (as a peer's packets
// that came in together), and what the client writes is kept as packets.
class FedStream final : public ByteStream {
 public:
  void Feed(const std::vector<MemdPacket>& packets) {
    std::string bytes;
    for (const MemdPacket& p : packets) EXPECT_FALSE(AppendMemdPacket(p, bytes));
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The opaques of the no-op answers the client wrote, in order.
  std::vector<std::uint32_t> NoopAnswers() {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    std::string_view rest = written_;
    MemdPacket p;
    std::size_t used = 0;
    while (!DecodeMemdPacket(rest, p, used)) {
      if (p.magic == kResMagic && p.opcode == cmd::kDcpNoop) out.push_back(p.opaque);
      rest.remove_prefix(used);
    }
    return out;
  }

  backup::utils::Result<std::size_t> Read(char* data, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
    if (closed_) return ErrConnClosed();
    std::string& front = chunks_.front();
    const std::size_t n = std::min(size, front.size());
    front.copy(data, n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  Error WriteAll(const char* data, std::size_t size) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnClosed();
    written_.append(data, size);
    return {};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::string written_;
  bool closed_ = false;
};

MemdPacket Noop(std::uint32_t opaque) {
  MemdPacket noop;
  noop.magic = kReqMagic;
  noop.opcode = cmd::kDcpNoop;
  noop.opaque = opaque;
  return noop;
}

MemdPacket Mutation(std::uint32_t opaque, const std::string& key) {
  MemdPacket m;
  m.magic = kReqMagic;
  m.opcode = cmd::kDcpMutation;
  m.opaque = opaque;
  m.extras = std::string(28, '\0');
  m.key = key;
  m.value = std::string(1000, 'v');
  return m;
}

// A stream client over a fed stream, its reader bound by `budget`. The stream request is
// the first sent, so its opaque is 1; `keep_shares` has the stream's callback keep each
// event's share, as a file writer's queue does.
struct StreamOnFedBytes {
  explicit StreamOnFedBytes(std::shared_ptr<ReadAheadBudget> budget, bool keep_shares = false) {
    auto owned = std::make_unique<FedStream>();
    stream = owned.get();
    client =
        MemdClient::New(nullptr, std::make_shared<MemdTcpConn>(std::move(owned), "peer"), clock);
    StreamReadAhead read_ahead;
    read_ahead.read_ahead.budget = std::move(budget);
    read_ahead.room_wanted = [this] {
      std::lock_guard lock(mu);
      ++rooms_wanted;
    };
    client->SetReadAhead(std::move(read_ahead));
    client->WatchLiveness(kPeriod);
    MemdPacket req;
    req.magic = kReqMagic;
    req.opcode = 0x53;
    auto request = std::make_shared<MemdQRequest>(
        std::move(req),
        [this, keep_shares](const std::shared_ptr<MemdQResponse>& response,
                            const std::shared_ptr<MemdQRequest>&, const Error& err) {
          std::lock_guard lock(mu);
          if (err || !response) return;
          keys.push_back(response->packet.key);
          if (keep_shares) kept.push_back(std::move(response->read_ahead));
        },
        true);
    EXPECT_FALSE(client->SendRequest(request));
  }
  ~StreamOnFedBytes() {
    client->Close();
    client->WaitClosed();
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    return keys;
  }
  int RoomsWanted() {
    std::lock_guard lock(mu);
    return rooms_wanted;
  }

  static constexpr std::chrono::seconds kPeriod{180};
  std::shared_ptr<backup::utils::ManualClock> clock =
      std::make_shared<backup::utils::ManualClock>();
  FedStream* stream = nullptr;  // owned by the client's connection
  std::shared_ptr<MemdClient> client;
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<ReadAheadBudget::Share> kept;
  int rooms_wanted = 0;
};

// With no room, the reader stops before the event's body and says so, once: the no-ops that
// came in with it are answered at once (and once only), however long the wait lasts the
// connection is not taken for silent, and a no-op that comes later waits unread behind the
// event until there is room; then the event is read and resolved, and its share goes back
// once the callback is done with it.
TEST(MemdClientReadAheadTest, ReaderWaitsForRoomAndAnswersTheNoopsAlreadyReceived) {
  auto budget = std::make_shared<ReadAheadBudget>(1);  // every event passes alone
  ReadAheadBudget::Share elsewhere = budget->TryTake(1);
  StreamOnFedBytes s(budget);
  s.stream->Feed({Mutation(1, "doc0"), Noop(5), Noop(6)});
  ASSERT_TRUE(Eventually([&] { return s.stream->NoopAnswers().size() == 2; }));
  EXPECT_EQ(s.stream->NoopAnswers(), (std::vector<std::uint32_t>{5, 6}));
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  EXPECT_EQ(s.RoomsWanted(), 1);
  s.stream->Feed({Noop(7)});
  for (int i = 0; i < 10; ++i) {
    s.clock->Advance(StreamOnFedBytes::kPeriod);
    EXPECT_FALSE(s.client->CheckLiveness());
  }
  EXPECT_FALSE(s.client->IsClosed());
  // Still waiting, so nothing more was read.
  EXPECT_EQ(budget->Waiting(), 1u);
  EXPECT_EQ(s.stream->NoopAnswers().size(), 2u);
  EXPECT_TRUE(s.Keys().empty());

  elsewhere.Reset();
  ASSERT_TRUE(Eventually([&] { return s.stream->NoopAnswers().size() == 3; }));
  EXPECT_EQ(s.stream->NoopAnswers(), (std::vector<std::uint32_t>{5, 6, 7}));
  ASSERT_TRUE(Eventually([&] { return s.Keys().size() == 1; }));
  EXPECT_EQ(s.Keys()[0], "doc0");
  ASSERT_TRUE(Eventually([&] { return budget->Held() == 0; }));
  EXPECT_FALSE(s.client->CheckLiveness());
}

// A callback that keeps an event's share holds its room: the next event waits until that
// share goes back, and each share goes back once.
TEST(MemdClientReadAheadTest, ASharePassesToWhoeverKeepsTheEvent) {
  auto budget = std::make_shared<ReadAheadBudget>(1);
  StreamOnFedBytes s(budget, /*keep_shares=*/true);
  s.stream->Feed({Mutation(1, "doc0"), Mutation(1, "doc1")});
  ASSERT_TRUE(Eventually([&] { return s.Keys().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  const std::size_t one_event = budget->Held();
  EXPECT_GT(one_event, 1000u + 28 + 4);
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.kept.size(), 1u);
    EXPECT_EQ(s.kept[0].Bytes(), one_event);
    s.kept.clear();
  }
  ASSERT_TRUE(Eventually([&] { return s.Keys().size() == 2; }));
  EXPECT_EQ(budget->Held(), one_event);
  std::lock_guard lock(s.mu);
  s.kept.clear();
  EXPECT_EQ(budget->Held(), 0u);
}

// Closing the client ends a wait for room: the reader winds the client down and takes
// nothing of the budget.
TEST(MemdClientReadAheadTest, CloseEndsAWaitForRoom) {
  auto budget = std::make_shared<ReadAheadBudget>(1);
  ReadAheadBudget::Share elsewhere = budget->TryTake(1);
  auto s = std::make_unique<StreamOnFedBytes>(budget);
  s->stream->Feed({Mutation(1, "doc0")});
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  s->client->Close();
  ASSERT_TRUE(s->client->WaitClosedFor(kTestPatience));
  EXPECT_EQ(budget->Waiting(), 0u);
  EXPECT_EQ(budget->Held(), 1u);
  EXPECT_TRUE(s->Keys().empty());
}

}  // namespace
}  // namespace nvkitcore
