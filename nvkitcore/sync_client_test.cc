/*
 * Tests drive SyncClient against a local fake peer over a real connection, and check both the
 * packets the peer received and the values decoded from its canned answers. ScriptedPeer's reader
 * loop records each request and takes the current `answer` under one mutex, so a test can change
 * the answer between calls. Noop requests are never answered, which forces time-outs. SaslAuth
 * gets a continue status, which shows that a status error still carries the value back. The last
 * test uses a pipeline that is full and a clock that stands still, to show that a refused send
 * returns at once instead of waiting out the deadline.
 */
#include "nvkitcore/sync_client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "backup/utils/manual_clock.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

// Five seconds on the real steady clock, far enough ahead that no answered call reaches it.
Clock::time_point Soon() { return Clock::now() + std::chrono::seconds(5); }

// A peer that records each request and answers it with a canned value.
struct ScriptedPeer {
  // Guards requests and answer, which both the peer's thread and the test thread touch.
  std::mutex mu;
  std::vector<MemdPacket> requests;
  std::string answer;
  FakeKvPeer peer{[this](PeerConn& conn, int) {
    MemdPacket p;
    // Serves requests until ReadPacket reports failure.
    while (conn.ReadPacket(p)) {
      std::string value;
      {
        // The answer is copied under the lock, so a change a test makes between calls is seen by
        // the next request.
        std::lock_guard lock(mu);
        requests.push_back(p);
        value = answer;
      }
      if (p.opcode == cmd::kNoop) continue;  // never answered: for time-outs
      // SaslAuth is answered with kStatusAuthContinue and every other opcode with status 0; the
      // SASL check below expects ErrAuthContinue for this reason.
      conn.Write(PeerConn::Reply(p, p.opcode == cmd::kSaslAuth ? kStatusAuthContinue : 0, value));
    }
  }};
  // Copies the newest request. The peer records a request before it replies, so the list is never
  // empty once a call has been answered.
  MemdPacket Last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
};

std::shared_ptr<MemdClient> Connect(const std::string& address) {
  auto conn = DialMemdConn(address, nullptr, Soon());
  EXPECT_TRUE(conn.ok());
  return MemdClient::New(nullptr, *conn);
}

TEST(SyncClientTest, HelloEncodesFeaturesAndDecodesTheAnswer) {
  ScriptedPeer peer;
  peer.answer = std::string("\x00\x02\x00\x08\x01", 5);  // odd trailing byte is ignored
  auto client = Connect(peer.peer.Address());
  SyncClient sync(client);
  std::vector<std::uint16_t> accepted;
  // An empty Error is false, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(sync.ExecHello("agent/1", {0x02, 0x06, 0x08}, Soon(), accepted));
  // ExecHello reads the answer in 2-byte pairs, so five bytes give two codes and the fifth byte is
  // dropped.
  EXPECT_EQ(accepted, (std::vector<std::uint16_t>{0x02, 0x08}));
  MemdPacket sent = peer.Last();
  EXPECT_EQ(sent.opcode, cmd::kHello);
  EXPECT_EQ(sent.key, "agent/1");
  // Each feature goes out as 2 big-endian bytes, so three features make six bytes.
  EXPECT_EQ(sent.value, std::string("\x00\x02\x00\x06\x00\x08", 6));
  EXPECT_EQ(sent.magic, kReqMagic);
  EXPECT_EQ(sent.vbucket, 0);
  EXPECT_EQ(sent.cas, 0u);

  {
    std::lock_guard lock(peer.mu);
    // An empty answer is still a response: accepted is cleared and stays empty.
    peer.answer.clear();
  }
  ASSERT_FALSE(sync.ExecHello("agent/1", {0x02}, Soon(), accepted));
  EXPECT_TRUE(accepted.empty());
  client->Close();
}

TEST(SyncClientTest, ListMechsSplitsAtEveryBlank) {
  ScriptedPeer peer;
  auto client = Connect(peer.peer.Address());
  SyncClient sync(client);
  struct Case {
    std::string answer;
    std::vector<std::string> mechs;
  } cases[] = {
      {"PLAIN", {"PLAIN"}}, {"SCRAM-SHA512  PLAIN", {"SCRAM-SHA512", "", "PLAIN"}}, {"", {""}}};
  for (const Case& c : cases) {
    {
      std::lock_guard lock(peer.mu);
      peer.answer = c.answer;
    }
    std::vector<std::string> mechs;
    ASSERT_FALSE(sync.ExecSaslListMechs(Soon(), mechs));
    EXPECT_EQ(mechs, c.mechs) << c.answer;
  }
  client->Close();
}

TEST(SyncClientTest, CommandsAndTheirPackets) {
  ScriptedPeer peer;
  peer.answer = "payload";
  auto client = Connect(peer.peer.Address());
  SyncClient sync(client);

  std::string map;
  ASSERT_FALSE(sync.ExecGetErrorMap(1, Soon(), map));
  EXPECT_EQ(map, "payload");
  EXPECT_EQ(peer.Last().opcode, cmd::kGetErrorMap);
  // Version 1 is sent as two big-endian bytes.
  EXPECT_EQ(peer.Last().value, std::string("\x00\x01", 2));
  EXPECT_TRUE(peer.Last().key.empty());

  std::string config;
  ASSERT_FALSE(sync.ExecMcfgRequest(Soon(), config));
  EXPECT_EQ(config, "payload");
  EXPECT_EQ(peer.Last().opcode, cmd::kGetClusterConfig);

  ASSERT_FALSE(sync.ExecSelectBucket("beer", Soon()));
  EXPECT_EQ(peer.Last().opcode, cmd::kSelectBucket);
  EXPECT_EQ(peer.Last().key, "beer");

  // A status error still hands back the value (SASL continuation).
  std::optional<std::string> step;
  EXPECT_EQ(sync.ExecSaslAuth("SCRAM-SHA512", "n,,n=u,r=abc", Soon(), step), ErrAuthContinue());
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, "payload");
  EXPECT_EQ(peer.Last().key, "SCRAM-SHA512");
  EXPECT_EQ(peer.Last().value, "n,,n=u,r=abc");

  // The same optional is reused; ExecSaslStep overwrites it.
  ASSERT_FALSE(sync.ExecSaslStep("SCRAM-SHA512", "c=biws", Soon(), step));
  EXPECT_EQ(peer.Last().opcode, cmd::kSaslStep);
  client->Close();
}

TEST(SyncClientTest, DeadlineTimesOutAndALateAnswerIsAnOrphan) {
  ScriptedPeer peer;
  auto client = Connect(peer.peer.Address());
  SyncClient sync(client);
  std::optional<std::string> value;
  const auto start = Clock::now();
  // The noop is never answered. After 50 ms the wait fails, Cancel succeeds and the call ends with
  // ErrTimeout and no response, so value is reset.
  EXPECT_EQ(sync.DoBasicOp(cmd::kNoop, "", "", "", start + std::chrono::milliseconds(50), value),
            ErrTimeout());
  EXPECT_FALSE(value);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // A deadline already past.
  EXPECT_EQ(sync.DoBasicOp(cmd::kNoop, "", "", "", start, value), ErrTimeout());
  client->Close();
}

TEST(SyncClientTest, ConnectionLossIsANetworkError) {
  // The handler reads one request and returns without answering; the client is expected to report
  // ErrNetwork for that request.
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    conn.ReadPacket(p);
  });
  auto client = Connect(peer.Address());
  SyncClient sync(client);
  std::optional<std::string> value;
  EXPECT_EQ(sync.DoBasicOp(cmd::kGet, "k", "", "", Soon(), value), ErrNetwork());
}

TEST(SyncClientTest, FullPipelineFailsAtOnce) {
  auto pipeline = MemdPipeline::New("127.0.0.1:1", nullptr, 1, 0);
  MemdPacket filler;
  filler.magic = kReqMagic;
  // The filler is accepted, which leaves the pipeline with no room for the next request.
  ASSERT_FALSE(pipeline->SendRequest(std::make_shared<MemdQRequest>(filler, nullptr)));
  // The clock stands still: a call that waited for its deadline would never return.
  auto clock = std::make_shared<backup::utils::ManualClock>();
  SyncClient sync(std::make_shared<MemdPipelineSenderWrap>(pipeline), clock);
  EXPECT_EQ(sync.Address(), "127.0.0.1:1");
  EXPECT_FALSE(sync.SupportsFeature(kMemdFeatureSnappy));
  std::string config;
  // Run on another thread so that a call stuck on the frozen clock can be detected rather than
  // hang the test.
  auto call = std::async(std::launch::async, [&] {
    return sync.ExecMcfgRequest(clock->Now() + std::chrono::seconds(5), config);
  });
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for its deadline";
    // Advancing the manual clock lets a stuck call return, so the test fails instead of hanging.
    clock->Advance(std::chrono::seconds(5));
  }
  // DoRequest skips the wait when the send fails and `done` is still open, and returns the send
  // error.
  EXPECT_EQ(call.get(), ErrPipelineFull());
}

}  // namespace
}  // namespace nvkitcore
