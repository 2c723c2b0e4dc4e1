// The change-stream client against the cluster emulator: latest positions, failover logs,
// streaming every partition with reopened streams, and the outcomes of failed partitions.

#include "backup/norvelle/dcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "backup/norvelle/write_worker.h"
#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/threads_for_test.h"
#include "nvkitcore/errors.h"
#include "nvlog/log_capture_for_test.h"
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

  // One node; "beer" and "empty" hold one partition each, "beer" with 30 documents.
  void StartOnePartition() {
    StartCluster(1, [](TestClusterOptions& o) {
      o.spec.buckets[0].num_partitions = 1;
      BucketSpec empty = o.spec.buckets[0];
      empty.name = "empty";
      empty.uuid.clear();
      o.spec.buckets.push_back(empty);
      o.spec.users[0].buckets.push_back("empty");
    });
    Preload(30);
  }

  // A client of `bucket_name` with one connection and short limits.
  std::shared_ptr<DcpClient> QuickClient(const std::string& bucket_name,
                                         std::shared_ptr<plan::DataCallbacks> cb) {
    DcpClientOptions o = Options(1);
    o.bucket = bucket_name;
    o.timings = Quick();
    return Create(o, std::move(cb));
  }

  // Streams the whole of `bucket_name` with one connection and short limits; `before`
  // runs once the positions are read, before any stream is requested.
  Error StreamBucket(const std::string& bucket_name,
                     const std::shared_ptr<plan::RecordingCallbacks>& cb,
                     const std::function<void()>& before = nullptr) {
    auto client = QuickClient(bucket_name, cb);
    if (!client) return utils::NewError("no client");
    auto ranges = Ranges(*client);
    if (before) before();
    Error err = StreamAll(*client, ranges);
    client->Close();
    return err;
  }

  // The live documents of `bucket_name` arrived exactly once each, and nothing else.
  void ExpectEveryLiveDocumentOnce(const plan::RecordingCallbacks& cb,
                                   const std::string& bucket_name) {
    std::set<std::string> live, got;
    for (const auto& d : FindBucket(bucket_name)->Dump()) {
      if (d.state == DocState::kLive) live.insert(d.key);
    }
    for (const auto& m : cb.Mutations()) {
      EXPECT_TRUE(got.insert(m.key).second) << "twice: " << m.key;
    }
    EXPECT_EQ(got, live);
  }

  static int CountLines(const nvlog::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // How a partition that failed again and again ended: complete with every document of
  // `bucket_name` after `retries` retries, each logged as `retry_line`; or given up after
  // five with the connectivity error and `exceeded_line`.
  void ExpectRetriesEnded(const Error& err, const nvlog::LogCapture& log,
                          const plan::RecordingCallbacks& cb, const std::string& bucket_name,
                          bool complete, int retries, const std::string& retry_line,
                          const std::string& exceeded_line) {
    EXPECT_EQ(CountLines(log, retry_line), complete ? retries : int{DcpClient::kMaxRetries});
    if (complete) {
      EXPECT_FALSE(err) << err.Message();
      ExpectEveryLiveDocumentOnce(cb, bucket_name);
    } else {
      EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
      EXPECT_TRUE(log.Contains(exceeded_line)) << log.All();
    }
  }

  // Short limits so that silences, back-offs and retries show within a test.
  static DcpTimings Quick() {
    DcpTimings t;
    t.noop_interval = std::chrono::seconds(1);
    t.reopen_first_backoff = 10ms;
    t.reopen_max_backoff = 100ms;
    return t;
  }

  // Requests every partition and waits for the outcome. A client that never finishes is
  // a failure of the test, reported after a bound far beyond what the test needs.
  Error StreamAll(DcpClient& client, const value::DataRanges& ranges) {
    for (const auto& [vb, r] : ranges) client.StreamRequest(vb, r, true);
    auto outcome = std::async(std::launch::async, [&] { return client.Wait(); });
    if (outcome.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the change-stream client never finished";
      client.Close();
    }
    return outcome.get();
  }

  // Every live document arrived exactly once, and nothing else.
  void ExpectEveryLiveDocumentOnce(const plan::RecordingCallbacks& cb) {
    std::set<std::string> live, got;
    for (const auto& d : bucket()->Dump()) {
      if (d.state == DocState::kLive) live.insert(d.key);
    }
    for (const auto& m : cb.Mutations())
      EXPECT_TRUE(got.insert(m.key).second) << "twice: " << m.key;
    EXPECT_EQ(got, live);
  }

  // The keys of a partition's documents in seqno order.
  std::vector<std::string> KeysOf(uint16_t vb) {
    std::vector<testcluster::Document> docs;
    for (const auto& d : bucket()->Dump()) {
      if (d.partition == vb) docs.push_back(d);
    }
    std::sort(docs.begin(), docs.end(),
              [](const auto& a, const auto& b) { return a.seqno < b.seqno; });
    std::vector<std::string> keys;
    for (const auto& d : docs) keys.push_back(d.key);
    return keys;
  }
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
  o.timings.open_timeout = 200ms;
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x53}; });
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  Error err = client->Wait();
  EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
  client->Close();
}

// A stream packet the client cannot take (an oversized body, a compressed value claiming
// about 4 GiB, short extras, another partition, a partition beyond the map) is final for
// its partition: no reopen, a log line naming the partition, the key and the cause, and
// the run fails; every other document still arrives exactly once.
TEST_F(DcpClientTest, MalformedPacketFailsItsPartitionOnly) {
  StartCluster(1);
  Preload(60);
  const std::string bad_key = "d17";
  const uint16_t bad_vb = bucket()->PartitionOf(bad_key);
  for (const char* kind :
       {"oversized_body", "snappy_claim", "short_extras", "foreign_partition", "beyond_map"}) {
    SCOPED_TRACE(kind);
    SetFaults([&](FaultSpec& f) {
      f.dcp_malformed_key = bad_key;
      f.dcp_malformed_kind = kind;
    });
    nvlog::LogCapture log;
    auto cb = std::make_shared<plan::RecordingCallbacks>();
    DcpClientOptions o = Options(2);
    o.timings = Quick();
    auto client = Create(o, cb);
    ASSERT_TRUE(client);
    auto ranges = Ranges(*client);  // every connection is up from here on
    const uint64_t accepted = cluster_->AcceptedKvConnections();
    Error err = StreamAll(*client, ranges);
    client->Close();
    EXPECT_TRUE(err.Is(plan::TransferError())) << err.Message();
    // The broken partition was not reopened: at most the one connection it broke was
    // replaced (the oversized body ends its connection, so the others there reopen).
    EXPECT_LE(cluster_->AcceptedKvConnections() - accepted, 1u);
    const std::string lead = "(DCP) (vb " + std::to_string(bad_vb) + ") Stream closed due to `";
    bool named = false;
    for (const auto& line : log.Lines()) {
      if (line.find(lead) != std::string::npos &&
          line.find("`" + bad_key + "`") != std::string::npos &&
          line.find("malformed packet") != std::string::npos) {
        named = true;
      }
    }
    EXPECT_TRUE(named) << log.All();
    // Everything but the broken partition's documents from the bad one on arrived once.
    std::set<std::string> want, got;
    bool after_bad = false;
    for (const auto& key : KeysOf(bad_vb)) {
      after_bad = after_bad || key == bad_key;
      if (!after_bad) want.insert(key);
    }
    for (const auto& d : bucket()->Dump()) {
      if (d.state == DocState::kLive && d.partition != bad_vb) want.insert(d.key);
    }
    for (const auto& m : cb->Mutations()) EXPECT_TRUE(got.insert(m.key).second) << m.key;
    for (const auto& key : want) {
      if (bucket()->Get(key) && bucket()->Get(key)->state == DocState::kLive) {
        EXPECT_EQ(got.count(key), 1u) << key;
      }
    }
    EXPECT_EQ(got.count(bad_key), 0u);
  }
}

// A stream that ends with a recoverable status right after a snapshot marker, before the
// snapshot's first item, is reopened with a snapshot range the server accepts.
TEST_F(DcpClientTest, RecoverableEndRightAfterASnapshotMarkerIsReopened) {
  StartCluster(1);
  Preload(120);
  SetFaults([](FaultSpec& f) {
    f.dcp_snapshot_span = 3;
    f.dcp_end_early_after = 3;  // the end comes right after the second marker
  });
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  DcpClientOptions o = Options(2);
  o.timings = Quick();
  auto client = Create(o, cb);
  ASSERT_TRUE(client);
  EXPECT_FALSE(StreamAll(*client, Ranges(*client)));
  client->Close();
  ExpectEveryLiveDocumentOnce(*cb);
}

// A node that stops sending mid-stream (no-ops included): its connection is closed after
// two no-op intervals, and the streams resume on a new connection from where they were.
TEST_F(DcpClientTest, SilentConnectionIsReplacedAndStreamsResume) {
  StartCluster(1);
  Preload(120);
  SetFaults([](FaultSpec& f) {
    f.dcp_stall_after_items = 30;
    f.dcp_stall_times = 1;
  });
  nvlog::LogCapture log;
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, cb);
  ASSERT_TRUE(client);
  const uint64_t accepted = cluster_->AcceptedKvConnections();
  EXPECT_FALSE(StreamAll(*client, Ranges(*client)));
  client->Close();
  ExpectEveryLiveDocumentOnce(*cb);
  EXPECT_GE(cluster_->AcceptedKvConnections() - accepted, 1u);
  EXPECT_TRUE(log.Contains("Network error recieved on running stream, will retry")) << log.All();
}

// A live server that sends only no-ops for longer than the old idle limit (streams wait
// for three no-ops here, two intervals being the limit of silence) is not given up.
TEST_F(DcpClientTest, ConnectionThatSendsOnlyNoopsForAWhileIsKept) {
  StartCluster(1);
  Preload(40);
  SetFaults([](FaultSpec& f) { f.dcp_hold_noops = 3; });
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);  // every connection is up from here on
  const uint64_t accepted = cluster_->AcceptedKvConnections();
  EXPECT_FALSE(StreamAll(*client, ranges));
  client->Close();
  ExpectEveryLiveDocumentOnce(*cb);
  // Kept, not replaced: the streams finished on the connections they were opened on.
  EXPECT_EQ(cluster_->AcceptedKvConnections() - accepted, 0u);
}

// A server that closes every connection after a few dozen items: the streams resume on
// each new connection, and each drop costs each stream one retry at most.
TEST_F(DcpClientTest, ConnectionsClosedEveryFewItemsStillExportEverything) {
  StartCluster(1, [](TestClusterOptions& o) { o.spec.buckets[0].num_partitions = 4; });
  Preload(120);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.dcp_close_after_items = 30; });
  EXPECT_FALSE(StreamAll(*client, ranges));
  client->Close();
  ExpectEveryLiveDocumentOnce(*cb);
}

// Streams that open but never receive anything before their connection drops: opening
// again is not progress, so the sixth drop in a row gives the partition up.
TEST_F(DcpClientTest, ReopensThatReceiveNothingUseUpTheRetries) {
  StartCluster(1);
  Preload(20);
  nvlog::LogCapture log;
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.dcp_close_after_items = 0; });
  Error err = StreamAll(*client, ranges);
  client->Close();
  EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
  EXPECT_TRUE(log.Contains("retry count (5) exceeded")) << log.All();
}

// Every stream request kills its connection: six failures in a row. (The connection ends
// before the request is answered, so each failure reaches the stream's end.)
TEST_F(DcpClientTest, SixNetworkFailuresOnOpeningEndWithTheConnectivityError) {
  StartCluster(1);
  Preload(20);
  nvlog::LogCapture log;
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.close_on_opcodes = {0x53}; });
  Error err = StreamAll(*client, ranges);
  client->Close();
  EXPECT_TRUE(err.Is(ErrConnectivity())) << err.Message();
  int retried = 0;
  for (const auto& line : log.Lines()) {
    retried +=
        line.find("Network error recieved on running stream, will retry") != std::string::npos;
  }
  EXPECT_EQ(retried, 5 * kPartitions);
  EXPECT_TRUE(log.Contains("Stream failed due to network error, retry count (5) exceeded"))
      << log.All();
}

// A partition whose stream request fails with a network error (the connection closes
// before the answer) and then opens and ends normally is complete, whatever its retry
// history: an empty partition as well as one with documents. Only a partition that runs
// out of retries fails the export, with the connectivity error.
TEST_F(DcpClientTest, NormalEndCompletesThePartitionWhateverItsRetries) {
  StartOnePartition();
  constexpr uint64_t kEvery = ~uint64_t{0};
  struct Case {
    const char* bucket;
    uint64_t failures;  // failed requests before one is answered
    bool complete;
  } cases[] = {
      {"empty", 0, true},       {"empty", 4, true},      {"empty", 5, true}, {"empty", 6, false},
      {"empty", kEvery, false}, {"beer", 0, true},       {"beer", 4, true},  {"beer", 5, true},
      {"beer", 6, false},       {"beer", kEvery, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bucket << ", " << c.failures << " failures");
    SetFaults([](FaultSpec& f) { f = FaultSpec(); });
    nvlog::LogCapture log;
    auto cb = std::make_shared<plan::RecordingCallbacks>();
    Error err = StreamBucket(c.bucket, cb, [&] {
      if (c.failures == 0) return;
      SetFaults([&](FaultSpec& f) {
        f.close_on_opcodes = {0x53};
        f.close_on_opcodes_times = c.failures == kEvery ? 0 : c.failures;
      });
    });
    ExpectRetriesEnded(err, log, *cb, c.bucket, c.complete, static_cast<int>(c.failures),
                       "Network error recieved on running stream, will retry",
                       "Stream failed due to network error, retry count (5) exceeded");
    EXPECT_EQ(log.Contains("Stream closed because all items were streamed"), c.complete);
  }
}

// A stream that the server ends for a passing reason before any new item is reopened
// after a pause ("Stream ended again without new items, will retry"); five times in a row
// at the most, after which the partition is given up.
TEST_F(DcpClientTest, StreamsEndingWithoutNewItemsAreRetriedThenGivenUp) {
  StartOnePartition();
  struct Case {
    uint64_t ends;  // streams that end before their first item; 0: every one
    bool complete;
  } cases[] = {{1, true}, {3, true}, {5, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ends);
    SetFaults([](FaultSpec& f) { f = FaultSpec(); });
    nvlog::LogCapture log;
    auto cb = std::make_shared<plan::RecordingCallbacks>();
    Error err = StreamBucket("beer", cb, [&] {
      SetFaults([&](FaultSpec& f) {
        f.dcp_end_early_after = 0;
        f.dcp_end_early_times = c.ends;
      });
    });
    ExpectRetriesEnded(err, log, *cb, "beer", c.complete, static_cast<int>(c.ends),
                       "Stream ended again without new items, will retry",
                       "Stream keeps ending without new items, retry count (5) exceeded");
    if (!c.complete) {
      EXPECT_TRUE(cb->Mutations().empty());
    }
  }
}

// The open callback reporting a network error ("Stream closed due to network error, will
// retry") reopens the stream after a pause, five times in a row at the most. The agent
// reports a connection lost under a stream request as the stream's end, so the test plays
// the callback itself, for a request that the server leaves unanswered, and lets the
// server answer the request after the last failure it plays.
TEST_F(DcpClientTest, OpenFailingWithANetworkErrorIsRetried) {
  StartOnePartition();
  struct Case {
    int failures;
    bool complete;
  } cases[] = {{1, true}, {5, true}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    SetFaults([](FaultSpec& f) { f = FaultSpec(); });
    nvlog::LogCapture log;
    auto cb = std::make_shared<plan::RecordingCallbacks>();
    auto client = QuickClient("beer", cb);
    ASSERT_TRUE(client);
    auto ranges = Ranges(*client);
    ASSERT_EQ(ranges.size(), 1u);
    cluster_->cluster()->ClearRequestLog();
    SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x53}; });
    auto requests = [&] {
      int n = 0;
      for (const auto& r : cluster_->cluster()->RequestLog()) n += r.op == "DCP_STREAM_REQ";
      return n;
    };
    client->StreamRequest(0, ranges.at(0), true);
    for (int i = 1; i <= c.failures; ++i) {
      // The server has the request that is to fail.
      ASSERT_TRUE(utils::Eventually([&] { return requests() == i; })) << requests();
      if (i == c.failures) SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
      client->OnOpen(0, {}, nvkitcore::ErrNetwork());
    }
    auto outcome = std::async(std::launch::async, [&] { return client->Wait(); });
    ASSERT_EQ(outcome.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    Error err = outcome.get();
    client->Close();
    ExpectRetriesEnded(err, log, *cb, "beer", c.complete, c.failures,
                       "Stream closed due to network error, will retry",
                       "Stream failed due to network error, retry count (5) exceeded");
    // A request for each retry, none after the partition was given up.
    EXPECT_EQ(requests(), std::min(c.failures, int{DcpClient::kMaxRetries}) + 1);
  }
}

TEST_F(DcpClientTest, StreamClosedByTheServerFailsThePartition) {
  StartCluster(1);
  Preload(20);
  SetFaults([](FaultSpec& f) {
    f.dcp_end_early_after = 1;
    f.dcp_end_early_status = 1;
  });
  nvlog::LogCapture log;
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  Error err = StreamAll(*client, Ranges(*client));
  client->Close();
  EXPECT_TRUE(err.Is(plan::TransferError())) << err.Message();
  EXPECT_TRUE(log.Contains("Stream closed by backup client")) << log.All();
}

TEST_F(DcpClientTest, LatestPositionsGiveUpAfterFiveAttempts) {
  StartCluster(1);
  nvlog::LogCapture log;
  DcpClientOptions o = Options(1);
  o.timings = Quick();
  // Every attempt here times out, so short ones keep the test short; elsewhere the answer
  // comes at once and a short attempt would only fail a loaded machine's slower answer.
  o.timings.seqnos_attempt_step = 20ms;
  auto client = Create(o);
  ASSERT_TRUE(client);
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x10}; });
  auto seqnos = client->GetSequenceNumbers();
  client->Close();
  ASSERT_FALSE(seqnos.ok());
  EXPECT_EQ(seqnos.error(), ErrSeqnosUnavailable());
  int warnings = 0;
  for (const auto& line : log.Lines()) {
    warnings += line.find(
                    "Recieved error `operation has timed out` while trying to get latest "
                    "vbucket seqnos, will retry") != std::string::npos;
  }
  EXPECT_EQ(warnings, 5);
}

TEST(DcpTimingsTest, ReopenBackOffGrowsToItsCapAndSpansANodeRestart) {
  const RetryPolicy policy = DcpClient::ReopenPolicy(DcpTimings());
  std::vector<std::chrono::nanoseconds> delays;
  for (uint64_t retries = 0; retries < DcpClient::kMaxRetries; ++retries) {
    auto delay = policy.Next(retries, 0s);
    ASSERT_TRUE(delay) << retries;
    delays.push_back(*delay);
  }
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 8s};
  EXPECT_EQ(delays, want);
  EXPECT_FALSE(policy.Next(DcpClient::kMaxRetries, 0s));  // the sixth failure gives up
  EXPECT_EQ(policy.backoff.After(200), 8s);
  EXPECT_EQ(policy.backoff.After(0), 500ms);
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

// An agent that cannot be made fails the client's creation, and the agents made before it
// are closed first: their threads are joined before creation returns.
TEST_F(DcpClientTest, AgentsMadeBeforeAFailedOneAreClosedBeforeCreationFails) {
  // The first agent's bootstrap logs in; every later login is refused, the second
  // agent's bootstrap included.
  StartCluster(1, [](TestClusterOptions& o) { o.spec.faults.logins_before_refusal = 1; });
  const int baseline = utils::ThreadBaseline();
  auto client = DcpClient::Create(Options(3), nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(nvkitcore::ErrAuthError())) << client.error().Message();
  EXPECT_EQ(AcceptedLogins(), 1);  // one agent was made
  // The emulator ends its side of the closed connections on its own time.
  EXPECT_TRUE(utils::Eventually([&] { return utils::LiveThreadCount() == baseline; }))
      << utils::LiveThreadCount() << " threads, " << baseline << " before";
}

// A client closed and freed while its streams wait to be reopened, and while its agents
// redial the connections the server closed, leaves nothing running: the pending reopens
// are dropped, every agent's threads are joined, and no event arrives after Close.
TEST_F(DcpClientTest, ClosedWhileStreamsWaitToReopenLeavesNothingRunning) {
  StartCluster(1);
  Preload(40);
  nvlog::LogCapture log;
  const int baseline = utils::ThreadBaseline();
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  DcpClientOptions o = Options(2);
  o.timings = Quick();
  o.timings.reopen_first_backoff = 1h;  // a reopen is due long after the test
  o.timings.reopen_max_backoff = 1h;
  auto client = Create(o, cb);
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  SetFaults([](FaultSpec& f) { f.dcp_close_after_items = 1; });
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  ASSERT_TRUE(utils::Eventually([&] { return log.Contains("will retry"); })) << log.All();
  client->Close();
  const std::size_t delivered = cb->Mutations().size();
  client.reset();
  EXPECT_TRUE(utils::Eventually([&] { return utils::LiveThreadCount() == baseline; }))
      << utils::LiveThreadCount() << " threads, " << baseline << " before";
  EXPECT_EQ(cb->Mutations().size(), delivered);
}

// Streams that the client's own Close ends (their requests still unanswered, so each
// ends with the network error a lost connection gives) are not reopened: no stream is
// requested after Close, and Wait reports the partitions as not streamed.
TEST_F(DcpClientTest, StreamsEndedByCloseAreNotReopened) {
  StartCluster(1);
  Preload(20);
  nvlog::LogCapture log;
  DcpClientOptions o = Options(2);
  o.timings = Quick();
  auto client = Create(o, std::make_shared<plan::RecordingCallbacks>());
  ASSERT_TRUE(client);
  auto ranges = Ranges(*client);
  cluster_->cluster()->ClearRequestLog();
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x53}; });
  auto requests = [&] {
    int n = 0;
    for (const auto& r : cluster_->cluster()->RequestLog()) n += r.op == "DCP_STREAM_REQ";
    return n;
  };
  for (const auto& [vb, r] : ranges) client->StreamRequest(vb, r, true);
  ASSERT_TRUE(utils::Eventually([&] { return requests() == kPartitions; })) << requests();
  ASSERT_EQ(CountLines(log, "Creating dcp stream"), kPartitions);
  client->Close();
  auto outcome = std::async(std::launch::async, [&] { return client->Wait(); });
  ASSERT_EQ(outcome.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  Error err = outcome.get();
  EXPECT_TRUE(err.Is(plan::TransferError())) << err.Message();
  EXPECT_EQ(CountLines(log, "Creating dcp stream"), kPartitions) << log.All();
  EXPECT_EQ(CountLines(log, "will retry"), 0) << log.All();
  EXPECT_EQ(requests(), kPartitions);
}

}  // namespace
}  // namespace backup::norvelle
