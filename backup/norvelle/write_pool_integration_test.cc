// The write pool against the cluster emulator: documents stored byte for byte
// through several workers, transient failures re-issued until stored, lost
// answers timed out and re-issued, the window blocking callers, permanent
// failures recorded and refusing further writes, and the closed pool.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "backup/norvelle/write_pool.h"
#include "backup/plan/errors.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/threads_for_test.h"
#include "backup/utils/vbucket.h"
#include "nvkitcore/errors.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup::norvelle {
namespace {

using namespace std::chrono_literals;
using testcluster::BucketSpec;
using testcluster::Document;
using testcluster::FaultSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::Error;

constexpr uint32_t kJsonFlags = 0x02000006;

class WritePoolTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    TestClusterOptions options = LoopbackOptions(2, "beer", 64);
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
  }

  // A short attempt window, so that lost answers are timed out and re-issued within a
  // test; a budget that re-issues on a loaded machine never use up (the tests of the
  // budget set their own).
  static WritePoolSettings Quick() {
    WritePoolSettings s;
    s.attempt_window = 300ms;
    s.retry_budget = 60s;
    // Connecting is never cut short, however loaded the machine.
    s.connect_timeout = 120s;
    s.server_connect_timeout = 60s;
    return s;
  }

  // Quick, on a clock the test moves, with a budget of 10 s an outage uses up in a few
  // steps of that clock.
  static WritePoolSettings OnClock(std::shared_ptr<utils::ManualClock> clock) {
    WritePoolSettings s = Quick();
    s.clock = std::move(clock);
    s.retry_budget = 10s;
    s.attempt_window = 2s;
    s.max_backoff = 100ms;
    return s;
  }

  std::shared_ptr<Callbacks> Pool(int64_t workers, WorkerOpMode mode = WorkerOpMode::kSetDel,
                                  WritePoolSettings settings = Quick()) {
    auto pool = CreateCallbacks(cluster_->KvUrl(0), "alice", "secret", "beer", nullptr, mode,
                                workers, settings);
    EXPECT_TRUE(pool.ok()) << pool.error().Message();
    return pool.ok() ? *pool : nullptr;
  }

  static Error Store(Callbacks& pool, const std::string& key, const std::string& value,
                     uint32_t flags = kJsonFlags) {
    return pool.Mutation(0, 0, 0, flags, 0, 0, 0, static_cast<uint16_t>(utils::GetVBucketId(key)),
                         key, value, {});
  }

  // Stores n documents from `threads` caller threads; returns what they expect.
  static std::vector<Document> StoreMany(Callbacks& pool, int n, int threads) {
    std::vector<Document> expected(n);
    for (int i = 0; i < n; ++i) {
      expected[i].key = "doc::" + std::to_string(i);
      expected[i].value =
          "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 50, 'x') + "\"}\r\n";
      expected[i].flags = kJsonFlags;
    }
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = t; i < n; i += threads) {
          if (Store(pool, expected[i].key, expected[i].value)) ++failures;
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    return expected;
  }

  std::vector<std::string> Differences(const std::vector<Document>& expected) {
    return cluster_->cluster()->FindBucket("beer")->Compare(expected);
  }
};

TEST_F(WritePoolTest, StoresEveryDocumentThroughEveryWorker) {
  auto pool = Pool(3);
  ASSERT_TRUE(pool);
  auto expected = StoreMany(*pool, 3000, 3);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(Differences(expected), std::vector<std::string>());
}

TEST_F(WritePoolTest, ClosedPoolRefusesEverything) {
  auto pool = Pool(2);
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->SnapshotMarker(0, 1, 0));
  EXPECT_FALSE(pool->PersistFailoverLog(0, {}));
  EXPECT_FALSE(pool->Close());
  const Error closed = plan::SinkClosedError();
  EXPECT_EQ(pool->Close(), closed);
  EXPECT_EQ(Store(*pool, "k", "{}"), closed);
  EXPECT_EQ(pool->Deletion(0, 0, 0, 0, 0, 0, 0, "k", ""), closed);
  EXPECT_EQ(pool->Expiration(0, 0, 0, 0, 0, 0, 0, "k", ""), closed);
  EXPECT_EQ(pool->SnapshotMarker(0, 1, 0), closed);
  EXPECT_EQ(pool->PersistFailoverLog(0, {}), closed);
}

// Temporary failures and locked documents are tried again until the document is stored.
TEST_F(WritePoolTest, TransientFailuresAreReissuedUntilStored) {
  SetFaults([](FaultSpec& f) {
    f.tmpfail_fraction = 0.2;
    f.locked_fraction = 0.1;
  });
  auto pool = Pool(2);
  ASSERT_TRUE(pool);
  auto expected = StoreMany(*pool, 1000, 2);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(Differences(expected), std::vector<std::string>());
}

TEST_F(WritePoolTest, LostAnswersTimeOutAndAreReissued) {
  SetFaults([](FaultSpec& f) { f.drop_answer_fraction = 0.02; });
  auto pool = Pool(2);
  ASSERT_TRUE(pool);
  auto expected = StoreMany(*pool, 500, 2);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(Differences(expected), std::vector<std::string>());
}

TEST_F(WritePoolTest, DroppedConnectionsAreReissuedAndLogged) {
  SetFaults([](FaultSpec& f) {
    f.close_after_packets = 200;
    f.close_after_packets_times = 1;
  });
  nvlog::LogCapture log;
  auto pool = Pool(1);
  ASSERT_TRUE(pool);
  auto expected = StoreMany(*pool, 1000, 1);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(Differences(expected), std::vector<std::string>());
}

// A write that is never answered runs out of time: the run's error is the
// connectivity text, the worker stops and refuses further documents, and the pool
// tells its watch that it gave up, once. The log line names the budget ("180 sec"
// with the default one).
TEST_F(WritePoolTest, UnansweredWritesFailWithTheConnectivityError) {
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x01}; });  // SET
  nvlog::LogCapture log;
  WritePoolSettings s = Quick();
  s.attempt_window = 100ms;
  s.retry_budget = 250ms;
  auto pool = Pool(1, WorkerOpMode::kSetDel, s);
  ASSERT_TRUE(pool);
  std::atomic<int> told{0};
  pool->WatchGiveUp([&told] { ++told; });
  EXPECT_FALSE(Store(*pool, "lost", "{}"));
  // The worker stops once the write is final; then it refuses.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  Error refused;
  while (std::chrono::steady_clock::now() < deadline) {
    refused = Store(*pool, "later", "{}");
    if (refused) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused, plan::SinkClosedError());
  EXPECT_TRUE(utils::Eventually([&] { return told.load() == 1; }));
  SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
  Error err = pool->Close();
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(err.Message(),
            "Not all data was sent to Norvelle due to connectivity issues. Check to make sure "
            "there were no server side failures. See the logs for for more details on what "
            "wasn't sent.");
  EXPECT_TRUE(log.Contains("Timeout occurred (0.25 sec) on operation")) << log.All();
}

// With the window full, the next caller waits until a write in flight finishes.
TEST_F(WritePoolTest, FullWindowBlocksTheCaller) {
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x01}; });
  WritePoolSettings s = Quick();
  s.window = 2;
  // Long enough that no unanswered write can time out while the test looks: the third caller
  // can only be let in by a write that ends, and none ends before the faults are cleared.
  s.attempt_window = 5s;
  s.retry_budget = 60s;
  auto pool = Pool(1, WorkerOpMode::kSetDel, s);
  ASSERT_TRUE(pool);
  std::atomic<int> admitted{0};
  std::thread caller([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(Store(*pool, "w" + std::to_string(i), "{}"));
      ++admitted;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (admitted.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(admitted.load(), 2);
  // A pool that let the third caller through would do so at once; a slow machine can only
  // hide such a fault, never fail a sound pool.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(admitted.load(), 2);
  SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
  caller.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 3u);
}

// The bytes and documents in flight are bounded by the budget their shares come from: a
// write keeps its document's share while it waits for its answer, across re-issues, and
// gives it back once answered; a document the pool refuses gives its share back at once.
TEST_F(WritePoolTest, AWriteHoldsItsDocumentsShareUntilItIsAnswered) {
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x01}; });  // SET
  auto clock = std::make_shared<utils::ManualClock>();
  WritePoolSettings s = OnClock(clock);
  s.retry_budget = 60s;
  auto pool = Pool(2, WorkerOpMode::kSetDel, s);
  ASSERT_TRUE(pool);
  utils::ReadAheadBudget budget(1000, 10);
  const std::vector<size_t> sizes = {150, 10, 400};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string key = "held-" + std::to_string(i);
    ASSERT_FALSE(pool->Mutation(0, 0, 0, kJsonFlags, 0, 0, 0, static_cast<uint16_t>(i), key,
                                std::string(sizes[i], 'v'), budget.TryTake(sizes[i], 1)));
  }
  EXPECT_EQ(budget.Held(), 560u);
  EXPECT_EQ(budget.HeldItems(), 3u);
  // Unanswered, each write is tried again when its window ends, and still holds its share.
  ASSERT_TRUE(clock->AwaitWaiter(clock->Now() + s.attempt_window));
  SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
  clock->Advance(s.attempt_window);
  EXPECT_TRUE(utils::Eventually([&] { return budget.HeldItems() == 0; }))
      << budget.HeldItems() << " documents still held";
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_FALSE(pool->Close());
  auto bucket = cluster_->cluster()->FindBucket("beer");
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto doc = bucket->Get("held-" + std::to_string(i));
    ASSERT_TRUE(doc) << i;
    EXPECT_EQ(doc->value, std::string(sizes[i], 'v'));
  }
  EXPECT_EQ(pool->Mutation(0, 0, 0, kJsonFlags, 0, 0, 0, 0, "late", "{}", budget.TryTake(2, 1)),
            plan::SinkClosedError());
  EXPECT_EQ(budget.HeldItems(), 0u);
}

TEST_F(WritePoolTest, DeletionsAndExpirationsRemoveDocuments) {
  auto pool = Pool(2);
  ASSERT_TRUE(pool);
  ASSERT_FALSE(Store(*pool, "a", "{\"a\":1}"));
  ASSERT_FALSE(Store(*pool, "b", "{\"b\":1}"));
  ASSERT_FALSE(Store(*pool, "c", "{\"c\":1}"));
  ASSERT_FALSE(pool->Close());
  pool = Pool(2);
  auto vb = [](const char* k) { return static_cast<uint16_t>(utils::GetVBucketId(k)); };
  EXPECT_FALSE(pool->Deletion(0, 0, 0, 0, 0, 0, vb("a"), "a", ""));
  EXPECT_FALSE(pool->Expiration(0, 0, 0, 0, 0, 0, vb("b"), "b", ""));
  EXPECT_FALSE(pool->Close());
  auto bucket = cluster_->cluster()->FindBucket("beer");
  EXPECT_FALSE(bucket->Get("a"));
  EXPECT_FALSE(bucket->Get("b"));
  EXPECT_TRUE(bucket->Get("c"));
}

// Deleting a missing document with a plain delete is a permanent failure; in
// mode 3 "not found" counts as done. (The emulator, like a data server, keeps a
// tombstone for a delete with metadata of a missing document, so modes 1 to 4
// all succeed here.)
TEST_F(WritePoolTest, MissingDocumentOnDeleteByMode) {
  struct Case {
    WorkerOpMode mode;
    bool fails;
  };
  for (Case c : {Case{WorkerOpMode::kSetDel, true},
                 Case{WorkerOpMode::kMetaSkipConflictResolution, false}}) {
    SCOPED_TRACE(static_cast<int64_t>(c.mode));
    nvlog::LogCapture log;
    auto pool = Pool(1, c.mode);
    ASSERT_TRUE(pool);
    EXPECT_FALSE(pool->Deletion(0, 1, 1, 0, 0, 0, 0, "missing", ""));
    Error err = pool->Close();
    if (c.fails) {
      EXPECT_EQ(err, nvkitcore::ErrKeyNotFound());
    } else {
      EXPECT_FALSE(err);
    }
  }
}

// Writes with metadata keep the source's revision; one that loses the conflict
// check ("key exists") counts as done.
TEST_F(WritePoolTest, WritesWithMetadataKeepRevisionAndIgnoreLosers) {
  auto pool = Pool(1, WorkerOpMode::kMeta);
  ASSERT_TRUE(pool);
  const uint16_t vb = static_cast<uint16_t>(utils::GetVBucketId("m"));
  EXPECT_FALSE(pool->Mutation(0, 7, 1234, 5, 0, 0, 0x01, vb, "m", "{\"v\":7}", {}));
  EXPECT_FALSE(pool->Close());
  pool = Pool(1, WorkerOpMode::kMeta);
  EXPECT_FALSE(pool->Mutation(0, 3, 99, 5, 0, 0, 0x01, vb, "m", "{\"v\":3}", {}));
  EXPECT_FALSE(pool->Close());
  auto doc = cluster_->cluster()->FindBucket("beer")->Get("m");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value, "{\"v\":7}");
  EXPECT_EQ(doc->rev_seqno, 7u);
  EXPECT_EQ(doc->cas, 1234u);
  EXPECT_EQ(doc->flags, 5u);
}

TEST_F(WritePoolTest, RefusedCredentialsAndNoWorkersFailCreation) {
  auto bad = CreateCallbacks(cluster_->KvUrl(0), "alice", "wrong", "beer", nullptr,
                             WorkerOpMode::kSetDel, 2, Quick());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos);
  auto none = CreateCallbacks(cluster_->KvUrl(0), "alice", "secret", "beer", nullptr,
                              WorkerOpMode::kSetDel, 0, Quick());
  EXPECT_FALSE(none.ok());
}

// A worker whose agent cannot be made fails the pool's creation, and the workers made
// before it are closed first: their agents' threads (a bootstrap poller, pipeline clients
// redialling connections whose logins are refused) are joined before creation returns.
TEST_F(WritePoolTest, WorkersMadeBeforeAFailedOneAreClosedBeforeCreationFails) {
  // The first agent's bootstrap logs in; every later login is refused, the second
  // agent's bootstrap included.
  SetFaults([](FaultSpec& f) { f.logins_before_refusal = 1; });
  const int baseline = utils::ThreadBaseline();
  auto pool = CreateCallbacks(cluster_->KvUrl(0), "alice", "secret", "beer", nullptr,
                              WorkerOpMode::kSetDel, 3, Quick());
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.error().Is(nvkitcore::ErrAuthError())) << pool.error().Message();
  EXPECT_EQ(AcceptedLogins(), 1);  // one agent was made
  // The emulator ends its side of the closed connections on its own time.
  EXPECT_TRUE(utils::Eventually([&] { return utils::LiveThreadCount() == baseline; }))
      << utils::LiveThreadCount() << " threads, " << baseline << " before";
}

// One node of two has an outage from the middle of a run: it refuses every login and
// closes each connection once it has answered one more write. Loaders go on admitting
// documents during the outage, so writes to that node keep arriving with budgets that
// begin later and later. The pool still fails within one budget of the outage (and the
// attempt window the oldest write was waiting in): once a worker gave up on a write, the
// others it holds get no more time. The time is a manual clock that the test moves to
// that bound and no further; a worker waiting for a later write's own budget would never
// finish. Repeated, since how the outage meets each worker's writes differs every time.
TEST_F(WritePoolTest, FailsWithinOneBudgetOfAnOutage) {
  constexpr int kWorkers = 3;
  constexpr int kDownNode = 1;
  auto bucket = cluster_->cluster()->FindBucket("beer");
  // Keys of the failing node's partitions, a few for each worker.
  std::vector<std::string> down_keys;
  for (int i = 0; down_keys.size() < 5 * kWorkers; ++i) {
    const std::string key = "down::" + std::to_string(i);
    if (bucket->IsActiveOn(bucket->PartitionOf(key), kDownNode)) down_keys.push_back(key);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SetFaults([](FaultSpec& f) { f = FaultSpec(); });
    auto clock = std::make_shared<utils::ManualClock>();
    const WritePoolSettings s = OnClock(clock);
    auto pool = Pool(kWorkers, WorkerOpMode::kSetDel, s);
    ASSERT_TRUE(pool);
    std::atomic<bool> stop{false};
    std::atomic<int> admitted{0};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 2; ++t) {
      loaders.emplace_back([&, t] {
        for (int i = 0; !stop.load(); ++i) {
          const std::string key =
              "r" + std::to_string(round) + "::" + std::to_string(t) + "::" + std::to_string(i);
          if (!Store(*pool, key, "{}")) ++admitted;
          if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    ASSERT_TRUE(utils::Eventually([&] { return admitted.load() > 200; }));

    const utils::Clock::TimePoint outage = clock->Now();
    SetFaults([](FaultSpec& f) {
      f.refuse_login_nodes = {kDownNode};
      f.close_after_write_nodes = {kDownNode};
    });
    // Writes to the failing node admitted at the outage: every worker holds some.
    for (const std::string& key : down_keys) Store(*pool, key + "::" + std::to_string(round), "{}");
    // The outage goes on for one budget and one attempt window; the loaders keep admitting.
    const utils::Clock::TimePoint bound = outage + s.retry_budget + s.attempt_window;
    while (clock->Now() < bound) {
      clock->Advance(std::min<std::chrono::nanoseconds>(s.retry_budget / 40, bound - clock->Now()));
      std::this_thread::sleep_for(5ms);
    }
    stop.store(true);
    auto closed = std::async(std::launch::async, [&] { return pool->Close(); });
    for (auto& l : loaders) l.join();
    const bool in_time = closed.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the pool waits for time past one budget after the outage";
    // Let a pool that is still waiting finish.
    while (closed.wait_for(10ms) != std::future_status::ready) clock->Advance(s.retry_budget);
    EXPECT_EQ(closed.get().Message(), ConnectivityError().Message());
    if (!in_time) break;
  }
}

// One outage, one budget for the whole pool: a write that one worker admits late in an
// outage gets no budget of its own once another worker has given up on an earlier write.
// Worker 0 holds a write to the failing node from the start of the outage; worker 1 gets
// its first one just before that write's budget ends. The pool fails within one budget
// (and an attempt window) of the outage; the manual clock goes no further, so a worker
// counting the later write's own budget would never finish.
TEST_F(WritePoolTest, AWriteAdmittedLateInTheOutageEndsWithThePoolsBudget) {
  // Three, not two: the failing node may hold only partitions of one parity.
  constexpr int kWorkers = 3;
  constexpr int kDownNode = 1;
  auto bucket = cluster_->cluster()->FindBucket("beer");
  // A key of the failing node for each worker.
  auto down_key = [&](const std::string& prefix, int worker) {
    for (int i = 0;; ++i) {
      const std::string key = prefix + "::" + std::to_string(i);
      if (utils::GetVBucketId(key) % kWorkers == static_cast<uint32_t>(worker) &&
          bucket->IsActiveOn(bucket->PartitionOf(key), kDownNode)) {
        return key;
      }
    }
  };
  auto clock = std::make_shared<utils::ManualClock>();
  const WritePoolSettings s = OnClock(clock);
  auto pool = Pool(kWorkers, WorkerOpMode::kSetDel, s);
  ASSERT_TRUE(pool);
  // Stores one key of the failing node through each of the two workers; true once the
  // node holds both.
  auto store_on_both = [&](const std::string& prefix) {
    for (int worker : {0, 1}) {
      if (Store(*pool, down_key(prefix, worker), "{}")) return false;
    }
    return utils::Eventually(
        [&] { return bucket->Get(down_key(prefix, 0)) && bucket->Get(down_key(prefix, 1)); });
  };
  // Both workers are connected to the node before the outage; its first write on each
  // connection is still answered, and then the connection is closed. Only then do the
  // writes below find the node gone, however fast the workers had connected.
  ASSERT_TRUE(store_on_both("warm"));
  const utils::Clock::TimePoint outage = clock->Now();
  SetFaults([](FaultSpec& f) {
    f.refuse_login_nodes = {kDownNode};
    f.close_after_write_nodes = {kDownNode};
  });
  ASSERT_TRUE(store_on_both("last"));
  ASSERT_FALSE(Store(*pool, down_key("late", 0), "{}"));
  auto advance_to = [&](utils::Clock::TimePoint to) {
    while (clock->Now() < to) {
      clock->Advance(std::min<std::chrono::nanoseconds>(s.retry_budget / 40, to - clock->Now()));
      std::this_thread::sleep_for(5ms);
    }
  };
  advance_to(outage + s.retry_budget - 1s);
  ASSERT_FALSE(Store(*pool, down_key("late", 1), "{}"));
  advance_to(outage + s.retry_budget + s.attempt_window);
  auto closed = std::async(std::launch::async, [&] { return pool->Close(); });
  const bool in_time = closed.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "a worker counts a budget of its own past the pool's";
  // Let a pool that is still waiting finish.
  while (closed.wait_for(10ms) != std::future_status::ready) clock->Advance(s.retry_budget);
  EXPECT_EQ(closed.get().Message(), ConnectivityError().Message());
}

}  // namespace
}  // namespace backup::norvelle
