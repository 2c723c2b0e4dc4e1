// The packet layer and the connection client against a real memcached in binary mode.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backup/utils/eventually_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/sync_client.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

// A deadline one test patience from now, for dials and operations.
Clock::time_point Soon() { return Clock::now() + backup::utils::kTestPatience; }

class MemcachedInteropTest : public ::testing::Test {
 protected:
  // One server is shared by every test in the suite and started once.
  static void SetUpTestSuite() { server_ = new MemcachedServer(2); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->Ok()) GTEST_SKIP() << "memcached is not installed";
  }
  static MemcachedServer* server_;
};
MemcachedServer* MemcachedInteropTest::server_ = nullptr;

// Packs flags and then expiry, each as 4 big-endian bytes, so 0x02000006 becomes 02 00 00 06.
std::string SetExtras(std::uint32_t flags, std::uint32_t expiry) {
  std::string e;
  for (std::uint32_t v : {flags, expiry}) {
    for (int i = 3; i >= 0; --i) e.push_back(static_cast<char>(v >> (8 * i)));
  }
  return e;
}

TEST_F(MemcachedInteropTest, PacketLayerSetGetNoopVersionUnknown) {
  auto conn = DialMemdConn(server_->Address(), nullptr, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  MemdPacket set;
  set.magic = kReqMagic;
  set.opcode = cmd::kSet;
  set.opaque = 11;
  set.key = "packet-key";
  set.value = "packet-value";
  // These flags come back in the get's extras, which is checked below.
  set.extras = SetExtras(0x02000006, 0);
  // A false Error means the write succeeded. All five requests go out before any reply is read, so
  // they are pipelined on one connection.
  ASSERT_FALSE((*conn)->WritePacket(set));
  MemdPacket get;
  get.magic = kReqMagic;
  get.opcode = cmd::kGet;
  get.opaque = 12;
  get.key = "packet-key";
  ASSERT_FALSE((*conn)->WritePacket(get));
  MemdPacket unknown;
  unknown.magic = kReqMagic;
  // No command uses this opcode, so the server answers with an unknown-command status.
  unknown.opcode = 0xe7;
  unknown.opaque = 13;
  ASSERT_FALSE((*conn)->WritePacket(unknown));
  MemdPacket version;
  version.magic = kReqMagic;
  version.opcode = cmd::kVersion;
  version.opaque = 14;
  ASSERT_FALSE((*conn)->WritePacket(version));
  MemdPacket noop;
  noop.magic = kReqMagic;
  noop.opcode = cmd::kNoop;
  noop.opaque = 15;
  ASSERT_FALSE((*conn)->WritePacket(noop));

  MemdPacket r;
  // Replies come back in request order, matched by opaque 11 through 15.
  ASSERT_FALSE((*conn)->ReadPacket(r));
  EXPECT_EQ(r.magic, kResMagic);
  EXPECT_EQ(r.opaque, 11u);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.cas, 0u);
  // Resetting between reads keeps fields from the previous reply from passing for this one.
  r = {};
  ASSERT_FALSE((*conn)->ReadPacket(r));
  EXPECT_EQ(r.opaque, 12u);
  EXPECT_EQ(r.value, "packet-value");
  EXPECT_EQ(r.extras, std::string("\x02\x00\x00\x06", 4));
  r = {};
  ASSERT_FALSE((*conn)->ReadPacket(r));
  EXPECT_EQ(r.opaque, 13u);
  EXPECT_EQ(r.status, kStatusUnknownCommand);
  r = {};
  ASSERT_FALSE((*conn)->ReadPacket(r));
  EXPECT_EQ(r.opaque, 14u);
  EXPECT_FALSE(r.value.empty());
  r = {};
  ASSERT_FALSE((*conn)->ReadPacket(r));
  EXPECT_EQ(r.opaque, 15u);
  EXPECT_EQ(r.opcode, cmd::kNoop);
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(MemcachedInteropTest, ConnectionClientThroughTheSyncClient) {
  auto conn = DialMemdConn(server_->Address(), nullptr, Soon());
  ASSERT_TRUE(conn.ok());
  // A null parent gets a default parent inside New.
  auto client = MemdClient::New(nullptr, *conn);
  SyncClient sync(client);
  std::optional<std::string> value;
  ASSERT_FALSE(
      sync.DoBasicOp(cmd::kSet, "sync-key", std::string(300, 'x'), SetExtras(0, 0), Soon(), value));
  ASSERT_FALSE(sync.DoBasicOp(cmd::kGet, "sync-key", "", "", Soon(), value));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::string(300, 'x'));
  // Server statuses map to the library's errors: a missing key gives ErrKeyNotFound, and the
  // unused opcode gives ErrUnknownCommand.
  EXPECT_EQ(sync.DoBasicOp(cmd::kGet, "no-such-key", "", "", Soon(), value), ErrKeyNotFound());
  EXPECT_EQ(sync.DoBasicOp(0xe7, "", "", "", Soon(), value), ErrUnknownCommand());
  ASSERT_FALSE(sync.DoBasicOp(cmd::kNoop, "", "", "", Soon(), value));
  ASSERT_FALSE(sync.DoBasicOp(cmd::kVersion, "", "", "", Soon(), value));
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->empty());
  client->Close();
  // Close must lead to the close notification within the test patience.
  EXPECT_TRUE(client->CloseNotify().WaitFor(backup::utils::kTestPatience));
}

TEST_F(MemcachedInteropTest, PipelinedSetsThroughAPipeline) {
  MemdClientMux mux(
      {server_->Address()}, 1, 0,
      [](const std::string& address) -> backup::utils::Result<std::shared_ptr<MemdClient>> {
        auto conn = DialMemdConn(address, nullptr, Soon());
        if (!conn.ok()) return conn.error();
        return MemdClient::New(nullptr, *conn);
      });
  mux.Start();
  constexpr int kCount = 5000;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, failed = 0;
  for (int i = 0; i < kCount; ++i) {
    MemdPacket p;
    p.magic = kReqMagic;
    p.opcode = cmd::kSet;
    p.key = "pipe-" + std::to_string(i);
    p.value = std::string(300, static_cast<char>('a' + i % 26));
    p.extras = SetExtras(0, 0);
    auto r = std::make_shared<MemdQRequest>(
        std::move(p), [&](const std::shared_ptr<MemdQResponse>&,
                          const std::shared_ptr<MemdQRequest>&, const Error& err) {
          std::lock_guard lock(mu);
          ++done;
          if (err) ++failed;
          cv.notify_all();
        });
    // All 5000 sets go down one pipeline without waiting for replies.
    ASSERT_FALSE(mux.GetPipeline(0)->SendRequest(r));
  }
  std::unique_lock lock(mu);
  // The wait ends only when every request has completed.
  ASSERT_TRUE(cv.wait_for(lock, backup::utils::kTestPatience, [&] { return done == kCount; }));
  EXPECT_EQ(failed, 0);
  // `mu` is released before the mux closes, so any callback that runs then can still take it.
  lock.unlock();
  EXPECT_FALSE(mux.Close());
}

}  // namespace
}  // namespace nvkitcore
