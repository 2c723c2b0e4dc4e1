// Change-stream operations of the agent against the cluster emulator: producer connections,
// stream requests and their events, refused streams, failover logs and statistics from
// every server.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "backup/utils/eventually_for_test.h"
#include "nvkitcore/agent_auth.h"
#include "nvkitcore/agent_dcp.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/memd_client.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::kTestPatience;
using testcluster::BucketSpec;
using testcluster::DocState;
using testcluster::Document;
using testcluster::FaultSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using namespace std::chrono_literals;

// Records every event of the streams it observes.
class Recorder final : public StreamObserver {
 public:
  // One flat record serves every callback: each kind fills only the fields it has and leaves the
  // rest at their defaults, and only End sets `err`.
  struct Event {
    std::string kind;
    std::uint16_t vb = 0;
    SeqNo seqno = 0;
    std::string key, value;
    std::uint32_t flags = 0;
    std::uint8_t datatype = 0;
    Error err;
  };
  // Revision number and CAS are dropped; the value and datatype are kept so tests can check what a
  // deletion carried.
  void Deletion(SeqNo seqno, SeqNo, Cas, std::uint8_t datatype, std::uint16_t vb, std::string key,
                std::string value) override {
    Add({"deletion", vb, seqno, std::move(key), std::move(value), 0, datatype, {}});
  }
  // End has no seqno or key, so its label in the ordering test below reads "end:" with nothing
  // after the colon.
  void End(std::uint16_t vb, const Error& err) override { Add({"end", vb, 0, "", "", 0, 0, err}); }
  void Expiration(SeqNo seqno, SeqNo, Cas, std::uint16_t vb, std::string key) override {
    Add({"expiration", vb, seqno, std::move(key), "", 0, 0, {}});
  }
  // Expiry, lock time, CAS and the read-ahead share are dropped. Because the share parameter is
  // unnamed and not kept, it goes back as the call returns, while the value moves into the record.
  void Mutation(SeqNo seqno, SeqNo, std::uint32_t flags, std::uint32_t, std::uint32_t, Cas,
                std::uint8_t datatype, std::uint16_t vb, std::string key, std::string value,
                backup::utils::ReadAheadBudget::Share) override {
    Add({"mutation", vb, seqno, std::move(key), std::move(value), flags, datatype, {}});
  }
  // The marker's start goes in `seqno` and its end, as decimal text, in `key`, so the ordering
  // test can expect "marker:" followed by the partition's high seqno.
  void SnapshotMarker(SeqNo start, SeqNo end, std::uint16_t vb, SnapshotState) override {
    Add({"marker", vb, start, std::to_string(end), "", 0, 0, {}});
  }
  // Waits until `n` events of `kind` arrived. It gives up only when no event at all came
  // for `stall`, so a slow machine that is still streaming never fails the wait.
  bool WaitForKind(const std::string& kind, int n,
                   std::chrono::milliseconds stall = kTestPatience) {
    // The timer restarts with every new event. For example, with the 5-event stall window and a
    // mutation every second while waiting for one "end", the wait keeps going until End comes. It
    // fails only after `stall` passes with no event of any kind.
    std::unique_lock lock(mu_);
    for (;;) {
      if (Count(kind) >= n) return true;
      // The size seen before waiting lets the predicate tell a new event of another kind apart
      // from a spurious wake-up.
      const std::size_t seen = events_.size();
      // wait_for returns false only when the predicate still fails after `stall`, which is the one
      // way this loop gives up.
      if (!cv_.wait_for(lock, stall, [&] { return Count(kind) >= n || events_.size() != seen; })) {
        return false;
      }
    }
  }
  // Returns a copy taken under the lock, so a test can inspect it while the stream is still
  // recording.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Every observer callback comes through here, so every waiter is woken to re-check both its
  // count and the size change.
  void Add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Callers already hold `mu_`; this takes no lock itself. Each matching kind adds 1, because the
  // bool converts to 0 or 1.
  int Count(const std::string& kind) const {
    int n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// One result delivered to a callback, waited for with a bound.
template <class T>
class Slot {
 public:
  // Counts every call but keeps only the last value, so `Calls()` is what proves that a callback
  // ran exactly once.
  void Put(T v) {
    std::lock_guard lock(mu_);
    ++calls_;
    value_ = std::move(v);
    cv_.notify_all();
  }
  // Gives the stored value, or nullopt when no Put came within `timeout`. Nothing is reset, so
  // once a value has arrived later waits return at once.
  std::optional<T> Wait(std::chrono::milliseconds timeout = kTestPatience) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return calls_ > 0; });
    return value_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int calls_ = 0;
};

// One result of an open-stream or failover-log callback: the entries together with the error.
struct OpenResult {
  std::vector<FailoverEntry> entries;
  Error err;
};

class AgentDcpTest : public testcluster::LoopbackClusterTest {
 protected:
  // Every cluster grants user alice access to bucket "beer". `tweak` runs before start, so it can
  // set faults that act from the first request on.
  void StartCluster(int nodes = 1, std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(nodes, "beer", 8);
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    if (tweak) tweak(options);
    StartLoopback(std::move(options));
  }

  // The addresses are listed in node order: the data port of each node in MemdAddrs and its REST
  // port in HttpAddrs.
  AgentConfig Config() {
    AgentConfig c;
    for (int i = 0; i < cluster_->NodeCount(); ++i) {
      auto node = cluster_->Node(i);
      c.MemdAddrs.push_back(node.host + ":" + std::to_string(node.kv_port));
      c.HttpAddrs.push_back(node.host + ":" + std::to_string(node.rest_port));
    }
    c.BucketName = "beer";
    c.Username = "alice";
    c.Password = "secret";
    c.UseKvErrorMaps = true;
    // Never reached by a loaded machine.
    c.ConnectTimeout = 2 * kTestPatience;
    c.ServerConnectTimeout = kTestPatience;
    return c;
  }

  // A failed creation is only recorded by EXPECT and gives back null, so every caller asserts on
  // the pointer before using it.
  std::shared_ptr<Agent> Create(std::chrono::seconds noop_interval = kDcpNoopInterval) {
    auto agent = CreateDcpAgent(Config(), "backup-beer-1-0", 1, noop_interval);
    EXPECT_TRUE(agent.ok()) << agent.error().Message();
    return agent.ok() ? *agent : nullptr;
  }
};

TEST_F(AgentDcpTest, ConnectionsOpenAsProducersWithNoopsAndFlowControl) {
  StartCluster();
  auto agent = Create();
  ASSERT_TRUE(agent);
  // Statistics make the agent dial its data connection.
  Slot<std::map<std::string, SingleServerStats>> got;
  // The callback may get a null map; the test then stores an empty one, so that Wait still sees a
  // call.
  auto op = Stats(*agent, "vbucket-details", [&](const auto* servers) {
    got.Put(servers ? *servers : std::map<std::string, SingleServerStats>{});
  });
  ASSERT_TRUE(op.ok()) << op.error().Message();
  ASSERT_TRUE(got.Wait());
  std::vector<std::string> seen;
  // Only data-service requests with the stream name as key, or one of the three control names, are
  // kept, in the order the emulator logged them.
  for (const auto& r : cluster_->cluster()->RequestLog()) {
    if (r.service != "kv") continue;
    if (r.key == "backup-beer-1-0" || r.key == "enable_noop" || r.key == "set_noop_interval" ||
        r.key == "connection_buffer_size") {
      seen.push_back(r.key + "=" + std::to_string(r.status));
    }
  }
  // Bootstrap connection and pipeline connection each open the producer.
  ASSERT_GE(seen.size(), 4u);
  // The first connection's set-up must show the producer open, then both no-op settings, then the
  // buffer size, each with status 0.
  EXPECT_EQ(seen[0], "backup-beer-1-0=0");
  EXPECT_EQ(seen[1], "enable_noop=0");
  EXPECT_EQ(seen[2], "set_noop_interval=0");
  EXPECT_EQ(seen[3], "connection_buffer_size=0");
}

TEST_F(AgentDcpTest, StreamDeliversEventsInOrderAndEnds) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  // Keys of one partition, so that one stream sees every version.
  std::vector<std::string> keys;
  // The partition is the one that holds "doc-0". The loop scans doc-0, doc-1 and onward, keeping
  // only keys of that partition until there are four.
  const std::uint16_t vb = bucket->PartitionOf("doc-0");
  for (int i = 0; keys.size() < 4; ++i) {
    std::string k = "doc-" + std::to_string(i);
    if (bucket->PartitionOf(k) == vb) keys.push_back(k);
  }
  // The 7 and 1 given for keys[0] come back as that mutation's flags and datatype, as checked
  // below. keys[2] is stored already deleted, and keys[3] is expired just after.
  bucket->Preload({{keys[0], "{\"a\":1}", 7, 0, 1},
                   {keys[1], "raw", 0, 0, 0},
                   {keys[2], "", 0, 0, 0, 0, 0, 0, DocState::kDeleted},
                   {keys[3], "{\"b\":2}", 0, 0, 1}});
  ASSERT_TRUE(bucket->Expire(keys[3]));
  // The high seqno is the end of the stream, so the server ends it after the last item and the one
  // snapshot marker ends at it.
  const std::uint64_t high = bucket->HighSeqno(vb);

  auto agent = Create();
  ASSERT_TRUE(agent);
  auto recorder = std::make_shared<Recorder>();
  Slot<OpenResult> opened;
  // The stream covers seqnos 0 to `high`, with a zero partition UUID and an empty snapshot range.
  auto op = OpenStream(*agent, vb, 0x20, 0, 0, high, 0, 0, recorder,
                       [&](const std::vector<FailoverEntry>& e, const Error& err) {
                         opened.Put({e, err});
                       });
  ASSERT_TRUE(op.ok()) << op.error().Message();
  auto open = opened.Wait();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->err);
  auto info = bucket->Partition(vb);
  // The log given to the open callback must match the partition's own log in length and in its
  // first UUID.
  ASSERT_EQ(open->entries.size(), info.failover_log.size());
  EXPECT_EQ(open->entries[0].VbUuid, info.failover_log[0].uuid);

  // Waiting for End before reading the events means the full sequence has been recorded.
  ASSERT_TRUE(recorder->WaitForKind("end", 1));
  auto events = recorder->Events();
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    kinds.push_back(e.kind + ":" + e.key);
    EXPECT_EQ(e.vb, vb);
  }
  // The items must come in the order they were preloaded, behind one marker and ahead of End.
  std::vector<std::string> want = {"marker:" + std::to_string(high), "mutation:" + keys[0],
                                   "mutation:" + keys[1], "deletion:" + keys[2],
                                   // No expiry opcodes were asked for: an expiry is a deletion.
                                   "deletion:" + keys[3], "end:"};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(events[1].value, "{\"a\":1}");
  EXPECT_EQ(events[1].flags, 7u);
  EXPECT_EQ(events[1].datatype, 1);
  EXPECT_EQ(events[2].value, "raw");
  EXPECT_FALSE(events.back().err);
  // The open callback runs once, even though stream packets kept arriving after it.
  EXPECT_EQ(opened.Calls(), 1);
}

TEST_F(AgentDcpTest, StreamsLargerThanTheFlowControlBufferAreAcknowledged) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  // 12 MiB in one partition: the server stops at 8 MiB unless the client acknowledges.
  const std::uint16_t vb = bucket->PartitionOf("big-0");
  std::vector<Document> docs;
  // Each value is 256 KiB of padding plus 10 bytes of JSON around it (262154 bytes). So 48
  // documents are just over 12 MiB, past the 8 MiB flow-control buffer.
  const std::string value = "{\"pad\":\"" + std::string(256 * 1024, 'x') + "\"}";
  for (int i = 0; docs.size() < 48; ++i) {
    std::string k = "big-" + std::to_string(i);
    if (bucket->PartitionOf(k) == vb) docs.push_back({k, value, 0, 0, 1});
  }
  bucket->Preload(docs);
  auto agent = Create();
  ASSERT_TRUE(agent);
  auto recorder = std::make_shared<Recorder>();
  auto op = OpenStream(*agent, vb, 0x20, 0, 0, bucket->HighSeqno(vb), 0, 0, recorder,
                       [](const std::vector<FailoverEntry>&, const Error&) {});
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(recorder->WaitForKind("end", 1));
  int mutations = 0;
  for (const auto& e : recorder->Events()) {
    if (e.kind != "mutation") continue;
    ++mutations;
    // The exact size shows that no value was cut short.
    EXPECT_EQ(e.value.size(), value.size());
  }
  // All 48 mutations can only arrive if the client acknowledged bytes once the 8 MiB buffer was
  // used up.
  EXPECT_EQ(mutations, 48);
}

// A stream packet the client cannot take as it is ends its stream with the protocol error,
// which names the partition, the key and what was wrong; a packet whose length cannot be
// trusted ends the whole connection, and its stream still learns the protocol error.
TEST_F(AgentDcpTest, MalformedStreamPacketsEndTheirStreamWithTheProtocolError) {
  StartCluster();
  auto bucket = FindBucket();
  const std::uint16_t vb = bucket->PartitionOf("m0");
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 3; ++i) {
    std::string k = "m" + std::to_string(i);
    if (bucket->PartitionOf(k) == vb) keys.push_back(k);
  }
  // One document per Preload call; all three keys share one partition, so keys[1] falls in the
  // middle of the stream.
  for (const auto& k : keys) bucket->Preload({{k, "{\"v\":1}", 0, 0, 1}});
  // Each case gives the fault kind the emulator applies to keys[1]'s packet and a fragment that
  // the error message must contain.
  struct Case {
    const char* kind;
    const char* says;
  } cases[] = {
      {"short_extras", "extras of 8 bytes, 28 needed"},
      {"foreign_partition", "on the stream of partition"},
      {"beyond_map", "partition 108 on the stream of partition"},
      {"snappy_claim", "claims 4294967294 bytes"},
      {"oversized_body", "exceeds the limit"},
  };
  // Each case uses a fresh agent and closes it at the end, so a connection ended by the previous
  // case's fault plays no part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SetFaults([&](FaultSpec& f) {
      f.dcp_malformed_key = keys[1];
      f.dcp_malformed_kind = c.kind;
    });
    auto agent = Create();
    ASSERT_TRUE(agent);
    auto recorder = std::make_shared<Recorder>();
    auto op = OpenStream(*agent, vb, 0x20, 0, 0, bucket->HighSeqno(vb), 0, 0, recorder,
                         [](const std::vector<FailoverEntry>&, const Error&) {});
    ASSERT_TRUE(op.ok()) << op.error().Message();
    ASSERT_TRUE(recorder->WaitForKind("end", 1));
    auto events = recorder->Events();
    // The last event must be End, carrying a protocol error whose message holds the key in
    // backquotes and the case's fragment.
    const Error& err = events.back().err;
    EXPECT_TRUE(err.Is(ErrProtocol())) << err.Message();
    EXPECT_NE(err.Message().find("`" + keys[1] + "`"), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(c.says), std::string::npos) << err.Message();
    EXPECT_EQ(events.back().vb, vb);
    int mutations = 0;
    for (const auto& e : events) mutations += e.kind == "mutation";
    EXPECT_EQ(mutations, 1);  // the document before the broken one; none after it
    agent->Close();
  }
}

// A connection whose server stops sending anything (no-ops included) is closed once two
// no-op intervals pass in silence; its streams end with the network error, so they can be
// reopened. The server is asked for a no-op every hour, so it sends none during the test;
// once the first item has come the test gives the watch a period of 50 ms instead.
TEST_F(AgentDcpTest, SilentConnectionEndsItsStreamsWithTheNetworkError) {
  StartCluster();
  auto bucket = FindBucket();
  std::vector<Document> docs;
  for (int i = 0; i < 40; ++i) docs.push_back({"k" + std::to_string(i), "{}", 0, 0, 1});
  bucket->Preload(docs);
  SetFaults([](FaultSpec& f) {
    f.dcp_stall_after_items = 1;
    f.dcp_stall_times = 1;
  });
  // The stream is of the partition holding "k0", so it has items to send before the stall.
  const std::uint16_t vb = bucket->PartitionOf("k0");
  std::mutex mu;
  std::vector<std::shared_ptr<MemdClient>> connections;
  // Normalizing builds the same authentication handler CreateDcpAgent would use. Passing it to
  // DcpConnectionInit makes the hook's set-up match CreateDcpAgent's, except for the one-hour
  // interval.
  AgentConfig config = NormalizeAgentConfig(
      Config(), [](std::shared_ptr<AuthProvider> auth, std::string bucket_name) {
        return MakeDefaultAuthHandler(std::move(auth), std::move(bucket_name), false);
      });
  MemdInitFunc init =
      DcpConnectionInit(config.AuthHandler, "backup-beer-1-0", 1, std::chrono::hours(1));
  // After a successful set-up, each connection is recorded by downcasting its sender. A sender
  // that is not a MemdClient records null, which is filtered out below.
  auto created = CreateAgentWithHook(config, [&](SyncClient& client, SyncDeadline deadline) {
    Error err = init(client, deadline);
    if (!err) {
      std::lock_guard lock(mu);
      connections.push_back(std::dynamic_pointer_cast<MemdClient>(client.Sender()));
    }
    return err;
  });
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<Agent> agent = *created;
  auto recorder = std::make_shared<Recorder>();
  auto op = OpenStream(*agent, vb, 0x20, 0, 0, bucket->HighSeqno(vb), 0, 0, recorder,
                       [](const std::vector<FailoverEntry>&, const Error&) {});
  ASSERT_TRUE(op.ok());
  // The first item came, and the server stays silent from then on.
  ASSERT_TRUE(recorder->WaitForKind("mutation", 1));
  // The snapshot is taken under the lock, because the hook may still be adding connections from
  // another thread.
  std::vector<std::shared_ptr<MemdClient>> open;
  {
    std::lock_guard lock(mu);
    for (const auto& c : connections) {
      if (c && !c->IsClosed()) open.push_back(c);
    }
  }
  ASSERT_FALSE(open.empty());
  for (const auto& c : open) {
    SCOPED_TRACE(c->Address());
    EXPECT_FALSE(c->CheckLiveness());  // packets came a moment ago
  }
  // The stall already holds: nothing came after the first mutation.
  EXPECT_EQ(recorder->Events().back().kind, "mutation");
  for (const auto& c : open) c->WatchLiveness(std::chrono::milliseconds(50));
  ASSERT_TRUE(recorder->WaitForKind("end", 1));
  for (const auto& c : open) EXPECT_TRUE(c->IsClosed()) << c->Address();
  auto events = recorder->Events();
  // This checks equality and not just `Is`: the stream must end with the network error itself.
  EXPECT_EQ(events.back().err, ErrNetwork()) << events.back().err.Message();
  int mutations = 0;
  for (const auto& e : events) mutations += e.kind == "mutation";
  // Exactly one mutation, because the fault stalls the server after one item.
  EXPECT_EQ(mutations, 1);
  agent->Close();
}

TEST_F(AgentDcpTest, RefusedStreamReachesOnlyTheOpenCallback) {
  StartCluster();
  // With this fault the emulator refuses stream requests, which must reach the client as a
  // rollback.
  SetFaults([](FaultSpec& f) { f.dcp_rollback = true; });
  auto agent = Create();
  ASSERT_TRUE(agent);
  auto recorder = std::make_shared<Recorder>();
  Slot<OpenResult> opened;
  auto op = OpenStream(*agent, 3, 0x20, 0, 0, 10, 0, 0, recorder,
                       [&](const std::vector<FailoverEntry>& e, const Error& err) {
                         opened.Put({e, err});
                       });
  ASSERT_TRUE(op.ok());
  auto open = opened.Wait();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->err.Is(ErrRollback())) << open->err.Message();
  EXPECT_TRUE(open->entries.empty());
  // None of the stream's events reach the recorder, and a late one would show within the sleep
  // below.
  EXPECT_FALSE((*op)->Cancel());  // already finished
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recorder->Events().empty());
  EXPECT_EQ(opened.Calls(), 1);
}

TEST_F(AgentDcpTest, EarlyStreamEndCarriesItsStatus) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  std::vector<Document> docs;
  for (int i = 0; i < 40; ++i) docs.push_back({"k" + std::to_string(i), "{}", 0, 0, 1});
  bucket->Preload(docs);
  SetFaults([](FaultSpec& f) {
    // The stream ends after one item with status 9. The message below shows how a status the
    // client does not name is reported, with its number in parentheses.
    f.dcp_end_early_after = 1;
    f.dcp_end_early_status = 9;
  });
  const std::uint16_t vb = bucket->PartitionOf("k0");
  auto agent = Create();
  ASSERT_TRUE(agent);
  auto recorder = std::make_shared<Recorder>();
  auto op = OpenStream(*agent, vb, 0x20, 0, 0, bucket->HighSeqno(vb), 0, 0, recorder,
                       [](const std::vector<FailoverEntry>&, const Error&) {});
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(recorder->WaitForKind("end", 1));
  auto events = recorder->Events();
  EXPECT_EQ(events.back().err.Message(), "stream closed for unknown reason (9)");
}

TEST_F(AgentDcpTest, FailoverLogOfAPartition) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  bucket->Preload({{"a", "{}", 0, 0, 1}});
  // The partition gets a second branch, so its log holds two entries.
  bucket->AddFailoverEntry(2);
  auto agent = Create();
  ASSERT_TRUE(agent);
  Slot<OpenResult> got;
  auto op = GetFailoverLog(*agent, 2, [&](const std::vector<FailoverEntry>& e, const Error& err) {
    got.Put({e, err});
  });
  ASSERT_TRUE(op.ok());
  auto log = got.Wait();
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->err);
  auto info = bucket->Partition(2);
  ASSERT_EQ(log->entries.size(), 2u);
  // The entries are compared index by index, because they come in the order the server sent them.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log->entries[i].VbUuid, info.failover_log[i].uuid);
    EXPECT_EQ(log->entries[i].SeqNo, info.failover_log[i].seqno);
  }
}

TEST_F(AgentDcpTest, StatisticsOfEveryServerCallBackOnce) {
  StartCluster(3);
  auto agent = Create();
  ASSERT_TRUE(agent);
  std::atomic<int> calls{0};
  Slot<StatsResult> got;
  StatsOptions opts;
  opts.Key = "vbucket-details";
  auto op = StatsEx(*agent, opts, [&](const StatsResult* r, const Error& err) {
    ++calls;
    EXPECT_FALSE(err);
    got.Put(r ? *r : StatsResult{});
  });
  ASSERT_TRUE(op.ok());
  auto result = got.Wait();
  ASSERT_TRUE(result);
  // One entry for each of the three servers, each without an error.
  ASSERT_EQ(result->Servers.size(), 3u);
  int active = 0;
  for (const auto& [server, stats] : result->Servers) {
    EXPECT_FALSE(stats.Error) << server;
    for (const auto& [name, value] : stats.Stats) active += value == "active";
  }
  EXPECT_EQ(active, 8);
  // The sleep leaves time for a second callback, which must not come.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(AgentDcpTest, CancelledStatisticsNeverCallBack) {
  StartCluster(2);
  auto agent = Create();
  ASSERT_TRUE(agent);
  // Faulting on opcode 0x10 leaves both servers holding the statistics requests unanswered, so
  // they stay pending.
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x10}; });
  std::atomic<int> calls{0};
  auto op = Stats(*agent, "vbucket-details", [&](const auto*) { ++calls; });
  ASSERT_TRUE(op.ok());
  // Both servers hold the request unanswered when it is cancelled.
  ASSERT_TRUE(backup::utils::Eventually([&] {
    std::set<int> asked;
    for (const auto& r : cluster_->cluster()->RequestLog()) {
      if (r.op == "STAT" && r.key == "vbucket-details") asked.insert(r.node);
    }
    return asked.size() == 2;
  }));
  // Cancel succeeds while both requests are pending. The fault is then lifted, and no late answer
  // may still reach the callback. A second Cancel finds nothing left to cancel.
  EXPECT_TRUE((*op)->Cancel());
  SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE((*op)->Cancel());
}

TEST_F(AgentDcpTest, AddressedDispatchNeedsAServerOfTheTable) {
  StartCluster();
  auto agent = Create();
  ASSERT_TRUE(agent);
  // A bare no-op request whose callback does nothing is enough, because both dispatches below are
  // refused before sending.
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = cmd::kNoop;
  auto request = std::make_shared<MemdQRequest>(p, [](auto&&...) {});
  // An address outside the routing table is refused at once with ErrInvalidServer.
  auto op = DispatchOpToAddress(agent->core(), request, "127.0.0.9:1");
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(op.error().Is(ErrInvalidServer()));

  auto replica = std::make_shared<MemdQRequest>(p, [](auto&&...) {});
  // A replica index is refused even at a known server's address: an addressed request must not
  // name a replica.
  replica->replica_idx = 1;
  auto node = cluster_->Node(0);
  auto refused =
      DispatchOpToAddress(agent->core(), replica, node.host + ":" + std::to_string(node.kv_port));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrInvalidReplica()));

  // After Close, Stats fails at once with ErrShutdown, and its callback is never called.
  agent->Close();
  Slot<int> never;
  auto closed = Stats(*agent, "x", [&](const auto*) { never.Put(1); });
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrShutdown()));
}

TEST_F(AgentDcpTest, RefusedAccessFailsTheAgent) {
  // Because CreateDcpAgent blocks through bootstrap, the refused bucket access comes back as its
  // own error instead of a later failure.
  StartCluster(1, [](TestClusterOptions& o) { o.spec.faults.refuse_bucket_access = true; });
  auto agent = CreateDcpAgent(Config(), "backup-beer-1-0", 1);
  ASSERT_FALSE(agent.ok());
  EXPECT_TRUE(agent.error().Is(ErrAccessError())) << agent.error().Message();
}

}  // namespace
}  // namespace nvkitcore
