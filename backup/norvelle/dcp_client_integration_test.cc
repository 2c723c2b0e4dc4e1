// The change-stream client against the cluster emulator: latest positions, failover logs,
// streaming every partition with reopened streams, and the outcomes of failed partitions.

#include "backup/norvelle/dcp_client.h"

#include <gtest/gtest.h>

#include <set>

#include "backup/norvelle/write_worker.h"
#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "nvkitcore/errors.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup::norvelle {
namespace {

using testcluster::BucketSpec;
using testcluster::DocState;
using testcluster::Document;
using testcluster::FaultSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::Error;
using namespace std::chrono_literals;

TEST(ConvertFailoverLog, OldestFirstWithoutEntriesThatGoBack) {
  value::FailoverLog log = ConvertFailoverLog({{1, 50}, {2, 80}, {3, 10}});
  ASSERT_EQ(log.Size, 2);
  ASSERT_EQ(log.Log.size(), 2u);
  EXPECT_EQ(log.Log[0]->seqno, 10u);
  EXPECT_EQ(log.Log[0]->uuid, 3u);
  EXPECT_EQ(log.Log[1]->seqno, 80u);
  EXPECT_EQ(log.Log[1]->uuid, 2u);
  EXPECT_EQ(ConvertFailoverLog({}).Size, 0);
}

class DcpClientTest : public testcluster::LoopbackClusterTest {
 protected:
  static constexpr int kPartitions = 16;

  void StartCluster(int nodes = 2, std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(nodes, "beer", kPartitions);
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    if (tweak) tweak(options);
    StartLoopback(std::move(options));
  }

  DcpClientOptions Options(int64_t threads = 2) {
    DcpClientOptions o;
    o.host = cluster_->KvUrl(0);
    o.username = "alice";
    o.password = "secret";
    o.bucket = "beer";
    o.threads = threads;
    return o;
  }

  std::shared_ptr<DcpClient> Create(const DcpClientOptions& o,
                                    std::shared_ptr<plan::DataCallbacks> cb = nullptr) {
    auto client = DcpClient::Create(o, std::move(cb));
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  }

  // Documents d0..d<n-1> over every partition, some deleted and one expired.
  void Preload(int n) {
    std::vector<Document> docs;
    for (int i = 0; i < n; ++i) {
      Document d{"d" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}", 0, 0, 1};
      if (i % 10 == 3) d.state = DocState::kDeleted;
      docs.push_back(d);
    }
    bucket()->Preload(docs);
    ASSERT_TRUE(bucket()->Expire("d1"));
  }

  // Ranges from 0 to each partition's high seqno, with the partition's failover log.
  value::DataRanges Ranges(DcpClient& client) {
    value::DataRanges ranges;
    auto seqnos = client.GetSequenceNumbers();
    EXPECT_TRUE(seqnos.ok());
    for (const auto& [vb, s] : *seqnos) {
      auto log = client.GetFailoverLog(vb);
      EXPECT_TRUE(log.ok());
      auto shared = std::make_shared<value::FailoverLog>(*log);
      auto r = std::make_shared<value::VBDataRange>();
      r->Last = std::make_shared<value::LastPosition>();
      r->Last->Log = shared;
      r->Cur = std::make_shared<value::CurrentPosition>();
      r->Cur->Seqno = s.HighSeqno;
      r->Cur->Log = shared;
      ranges[vb] = r;
    }
    return ranges;
  }

  std::shared_ptr<testcluster::Bucket> bucket() { return FindBucket("beer"); }
};

TEST_F(DcpClientTest, StreamNamesShareTheClockNumber) {
  StartCluster(1);
  auto client = Create(Options(3));
  ASSERT_TRUE(client);
  const auto& names = client->StreamNames();
  ASSERT_EQ(names.size(), 3u);
  const std::string clock = names[0].substr(12, names[0].size() - 14);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(names[i], "backup-beer-" + clock + "-" + std::to_string(i));
  }
  EXPECT_LT(std::stoll(clock), 100000);
  EXPECT_EQ(client->NumFeeds(), 3);
  client->Close();
}

TEST_F(DcpClientTest, LatestPositionsAndFailoverLogsOfEveryActivePartition) {
  StartCluster(2, [](TestClusterOptions& o) { o.spec.buckets[0].replicas = 1; });
  Preload(50);
  bucket()->AddFailoverEntry(5);
  auto client = Create(Options());
  ASSERT_TRUE(client);
  auto seqnos = client->GetSequenceNumbers();
  ASSERT_TRUE(seqnos.ok()) << seqnos.error().Message();
  ASSERT_EQ(seqnos->size(), static_cast<size_t>(kPartitions));
  for (uint16_t vb = 0; vb < kPartitions; ++vb) {
    auto info = bucket()->Partition(vb);
    EXPECT_EQ(seqnos->at(vb), (ServerSeqnos{info.high_seqno, info.purge_seqno})) << vb;
  }
  auto log = client->GetFailoverLog(5);
  ASSERT_TRUE(log.ok()) << log.error().Message();
  auto info = bucket()->Partition(5);
  ASSERT_EQ(log->Size, 2);
  EXPECT_EQ(log->Log[0]->uuid, info.failover_log[1].uuid);  // oldest first
  EXPECT_EQ(log->Log[1]->uuid, info.failover_log[0].uuid);
  client->Close();
}

TEST_F(DcpClientTest, UnansweredStatisticsTimeOut) {
  StartCluster(1);
  auto client = Create(Options(1));
  ASSERT_TRUE(client);
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x10}; });
  auto seqnos = client->GetSequenceNumbersInternal(100ms);
  ASSERT_FALSE(seqnos.ok());
  EXPECT_TRUE(seqnos.error().Is(nvkitcore::ErrTimeout()));
  client->Close();
}

TEST_F(DcpClientTest, StreamsEveryPartitionIntoTheCallbacks) {
  StartCluster(2);
  Preload(120);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  auto client = Create(Options(3), cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  EXPECT_FALSE(client->Wait());
  client->Close();

  // The client does not ask for expiry opcodes, so an expired document (d1) reaches it as a
  // deletion, as on a real cluster.
  std::set<std::string> live, deleted;
  for (const auto& d : bucket()->Dump()) {
    if (d.state == DocState::kLive) live.insert(d.key);
    if (d.state != DocState::kLive) deleted.insert(d.key);
  }
  ASSERT_EQ(deleted.count("d1"), 1u);
  std::set<std::string> got;
  for (const auto& m : cb->Mutations()) {
    EXPECT_TRUE(got.insert(m.key).second) << "twice: " << m.key;
    EXPECT_EQ(m.vbid, bucket()->PartitionOf(m.key));
  }
  EXPECT_EQ(got, live);
  std::set<std::string> gone;
  for (const auto& d : cb->Deletions()) gone.insert(d.key);
  EXPECT_EQ(gone, deleted);
  EXPECT_TRUE(cb->Expirations().empty());
  EXPECT_EQ(cb->Logs().size(), static_cast<size_t>(kPartitions));
  EXPECT_EQ(client->ItemsReceived(), live.size() + deleted.size());
  // Positions follow mutations and deletions to each partition's end.
  for (const auto& [vb, r] : ranges) EXPECT_EQ(r->Last->Seqno, r->Cur->Seqno) << vb;
}

TEST_F(DcpClientTest, StreamsClosedEarlyAreReopenedFromTheLastSeqno) {
  StartCluster(1);
  Preload(80);
  SetFaults([](FaultSpec& f) { f.dcp_end_early_after = 2; });
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  auto client = Create(Options(2), cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  EXPECT_FALSE(client->Wait());
  client->Close();
  std::set<std::string> got;
  for (const auto& m : cb->Mutations()) EXPECT_TRUE(got.insert(m.key).second) << m.key;
  EXPECT_EQ(got.size(), bucket()->LiveCount());
}

TEST_F(DcpClientTest, PartitionWithoutDocumentsIsStillRequested) {
  StartCluster(1);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  auto client = Create(Options(1), cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  ASSERT_EQ(ranges.size(), static_cast<size_t>(kPartitions));
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  EXPECT_FALSE(client->Wait());
  client->Close();
  EXPECT_TRUE(cb->Mutations().empty());
  EXPECT_EQ(cb->Logs().size(), static_cast<size_t>(kPartitions));
}

TEST_F(DcpClientTest, RollbackFailsTheTransfer) {
  StartCluster(1);
  Preload(20);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  auto client = Create(Options(1), cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.dcp_rollback = true; });
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  Error err = client->Wait();
  EXPECT_TRUE(err.Is(plan::TransferError())) << err.Message();
  client->Close();
  EXPECT_TRUE(cb->Mutations().empty());
}

TEST_F(DcpClientTest, CallbackErrorsFailTheTransferButStreamingGoesOn) {
  StartCluster(1);
  Preload(20);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  cb->Answer(plan::RecordingCallbacks::Op::kMutation, utils::NewError("no room"));
  // Streams also end early and reopen: a reopened stream must not clear the failure.
  SetFaults([](FaultSpec& f) { f.dcp_end_early_after = 1; });
  auto client = Create(Options(1), cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  EXPECT_TRUE(client->Wait().Is(plan::TransferError()));
  client->Close();
  EXPECT_EQ(cb->Mutations().size(), bucket()->LiveCount());
}

TEST_F(DcpClientTest, UnansweredStreamRequestIsAConnectivityFailure) {
  StartCluster(1);
  Preload(10);
  DcpClientOptions o = Options(1);
  o.open_timeout = 200ms;
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x53}; });
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  Error err = client->Wait();
  EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
  client->Close();
}

TEST_F(DcpClientTest, StreamsWithoutAnyEventAreGivenUpByTheIdleWatchdog) {
  StartCluster(1);
  Preload(10);
  DcpClientOptions o = Options(1);
  o.open_timeout = std::chrono::seconds(60);
  o.idle_timeout = 400ms;
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x53}; });
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  Error err = client->Wait();
  EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  client->Close();
}

TEST_F(DcpClientTest, RefusedBucketAccessIsAnAccessViolation) {
  StartCluster(1, [](TestClusterOptions& o) { o.spec.faults.refuse_bucket_access = true; });
  auto client = DcpClient::Create(Options(2), nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "Invalid permissions for `dcp_open` API in the data service");
  ASSERT_NE(client.error().As<AccessViolationError>(), nullptr);
}

TEST_F(DcpClientTest, WrongPasswordIsTheAgentsError) {
  StartCluster(1);
  DcpClientOptions o = Options(1);
  o.password = "wrong";
  auto client = DcpClient::Create(o, nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(nvkitcore::ErrAuthError())) << client.error().Message();
}

}  // namespace
}  // namespace backup::norvelle
