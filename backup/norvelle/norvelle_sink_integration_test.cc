// The cluster sink against the cluster emulator: restrictions and the cluster
// version, bucket creation and editing, the data-service credentials by
// version, the write pool it hands out, and the query step.

#include <gtest/gtest.h>

#include "backup/norvelle/norvelle_sink.h"
#include "backup/plan/data_callbacks.h"
#include "backup/plan/errors.h"
#include "backup/utils/vbucket.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup::norvelle {
namespace {

using namespace std::chrono_literals;
using testcluster::BucketSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::Error;

// Each test starts a one-node loopback cluster whose bucket "beer" has password "bpw" and whose
// user "alice" has password "secret".
class NorvelleSinkTest : public testcluster::LoopbackClusterTest {
 protected:
  // The node's version and the bucket's conflict resolution are the parameters; the query service
  // is on so Query has somewhere to go.
  void Start(const std::string& version = "7.1.3-1234", const std::string& conflict_res = "seqno") {
    TestClusterOptions options = LoopbackOptions(1, "beer", 16);
    options.spec.nodes[0].version = version;
    options.spec.nodes[0].query = true;
    options.spec.buckets[0].password = "bpw";
    options.spec.buckets[0].settings = {{"ramQuotaMB", 256},
                                        {"conflictResolutionType", conflict_res},
                                        {"evictionPolicy", "valueOnly"},
                                        {"threadsNumber", 3}};
    options.spec.users.push_back({"alice", "secret", {}});
    StartLoopback(std::move(options));
  }

  // password reaches both the REST client and the data service, unless a test swaps the REST
  // client afterwards; threads = 2 is what the write-pool test expects as its worker count.
  NorvelleSinkSettings Settings(const std::string& password = "secret") {
    NorvelleSinkSettings s;
    s.rest = std::make_shared<RestClient>(cluster_->RestUrl(0), "alice", password);
    s.rest->SetReadinessWait(10s, 10ms);
    s.host = cluster_->RestUrl(0);
    s.username = "alice";
    s.password = password;
    s.threads = 2;
    s.pool.connect_timeout = 120s;  // never cut short, however loaded the machine
    s.pool.server_connect_timeout = 60s;
    return s;
  }

  static std::shared_ptr<value::Restrictions> AcceptAll() {
    auto r = std::make_shared<value::Restrictions>();
    r->ConflictResolution = "accept_all";
    return r;
  }

  // Stores one document through the sink's callbacks and closes them.
  static Error LoadOne(NorvelleSink& sink, const std::string& key) {
    auto callbacks = sink.GetDataCallbacks("beer", "");
    if (!callbacks.ok()) return callbacks.error();
    // The partition is derived from the key, so the document goes where the cluster expects it.
    Error err = plan::HandOnDocument(**callbacks, static_cast<uint16_t>(utils::GetVBucketId(key)),
                                     key, "{}", {});
    Error close = (*callbacks)->Close();
    // A write error is reported ahead of a close error.
    return err ? err : close;
  }
};

TEST_F(NorvelleSinkTest, FileSourcesPassTheCheckAndTheVersionIsLearnt) {
  Start();
  nvlog::LogCapture log;
  NorvelleSink sink(Settings());
  // Before Restrictions runs, the version is the sink's initial "0.0.0".
  EXPECT_EQ(sink.nv_version(), "0.0.0");
  // The bucket's settings are not read for "accept_all": a missing bucket passes.
  EXPECT_FALSE(sink.Restrictions("nosuch", "", AcceptAll()));
  // Restrictions learnt the version even though the bucket does not exist.
  EXPECT_EQ(sink.nv_version(), "7.1.3");
  EXPECT_NE(log.All().find("Transfering to Norvelle Server 7.1.3"), std::string::npos);
}

TEST_F(NorvelleSinkTest, DifferentConflictResolutionIsRefusedUnlessDisabled) {
  Start("7.1.3-1234", "lww");
  auto seqno = std::make_shared<value::Restrictions>();
  seqno->ConflictResolution = "seqno";
  NorvelleSinkSettings s = Settings();
  // Both flags are turned off, because either one would switch the check off.
  s.use_set_del = false;
  s.skip_conflict_resolution = false;
  NorvelleSink checked(s);
  EXPECT_EQ(checked.Restrictions("beer", "", seqno).Message(),
            "The data being transfered uses seqno based conflict resolution, but the target "
            "bucket `beer` uses lww based conflict resolution");
  // Disabling skips the comparison, yet the version is still learnt.
  s.disable_conf_res_restrict = true;
  NorvelleSink unchecked(s);
  EXPECT_FALSE(unchecked.Restrictions("beer", "", seqno));
  EXPECT_EQ(unchecked.nv_version(), "7.1.3");
}

TEST_F(NorvelleSinkTest, BucketIsCreatedOnlyWhenAllowed) {
  Start();
  nvlog::LogCapture log;
  NorvelleSink sink(Settings());
  // A null settings pointer passes and only logs.
  EXPECT_FALSE(sink.BucketConfig("beer", "", true, nullptr));
  EXPECT_NE(log.All().find("Unable to restore bucket settings, none exist"), std::string::npos);

  auto settings = std::make_shared<value::BucketSettings>();
  settings->Name = "fresh";
  settings->BucketType = "durabin";
  settings->RAMQuota = 100;
  settings->ReplicaNumber = 1;
  settings->ThreadsNumber = 3;
  settings->EvictionPolicy = "valueOnly";
  settings->ConflictRes = "seqno";
  // Without allowCreate the not-found error from the REST client is returned unchanged.
  EXPECT_EQ(sink.BucketConfig("fresh", "", false, settings).Message(),
            "Bucket fresh doesn't exist");
  EXPECT_FALSE(sink.BucketConfig("fresh", "", true, settings));
  EXPECT_NE(log.All().find("Bucket does not exist, creating one with the specified settings"),
            std::string::npos);
  EXPECT_TRUE(cluster_->cluster()->FindBucket("fresh"));
}

TEST_F(NorvelleSinkTest, UnequalSettingsEditTheBucketKeepingPasswordAndQuota) {
  Start();
  NorvelleSink sink(Settings());
  auto rest = Settings().rest;
  auto current = rest->GetBucketSettings("beer");
  ASSERT_TRUE(current.ok()) << current.error().Message();
  {
    nvlog::LogCapture log;
    auto same = std::make_shared<value::BucketSettings>(*current);
    same->RAMQuota = 999;  // not compared
    EXPECT_FALSE(sink.BucketConfig("beer", "", true, same));
    EXPECT_EQ(log.All().find("Editing bucket"), std::string::npos);
  }
  nvlog::LogCapture log;
  auto changed = std::make_shared<value::BucketSettings>(*current);
  // FlushEnabled makes the settings unequal; the quota and password sent with it must not be
  // applied.
  changed->FlushEnabled = !current->FlushEnabled;
  changed->RAMQuota = 512;
  changed->Password = "other";
  EXPECT_FALSE(sink.BucketConfig("beer", "", true, changed));
  EXPECT_NE(log.All().find("Editing bucket to conform with settings provided"), std::string::npos);
  auto after = rest->GetBucketSettings("beer");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->FlushEnabled, !current->FlushEnabled);
  EXPECT_EQ(after->RAMQuota, current->RAMQuota);
  // The bucket password stays "bpw" even though "other" was passed in.
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->Spec().password, "bpw");
}

// From 5.0.0 on (compared as numbers, so 10.0.0 too) the command line's
// credentials reach the data service; older clusters get the bucket's own.
TEST_F(NorvelleSinkTest, DataServiceCredentialsByVersion) {
  struct Case {
    std::string version;
    std::string password;
    // stored says whether the single write through the sink's callbacks succeeds.
    bool stored;
  };
  // Traces: at 10.0.0 with "secret", alice/secret is used and the write is stored; at 10.0.0 with
  // "wrong" it is rejected; at 4.6.0 the bucket's "beer"/"bpw" is used, so "wrong" never matters;
  // 5.0.0 is the boundary and already uses the command line's credentials.
  for (const Case& c : {Case{"10.0.0-1", "secret", true}, Case{"10.0.0-1", "wrong", false},
                        Case{"4.6.0-1", "wrong", true}, Case{"5.0.0-1", "wrong", false}}) {
    SCOPED_TRACE(c.version + " " + c.password);
    Start(c.version);
    // The REST client keeps good credentials; only the data service gets the
    // command line's (possibly wrong) password.
    NorvelleSinkSettings s = Settings(c.password);
    s.rest = std::make_shared<RestClient>(cluster_->RestUrl(0), "alice", "secret");
    NorvelleSink mixed(s);
    // Restrictions has to run so the sink knows the version before it picks credentials.
    ASSERT_FALSE(mixed.Restrictions("beer", "", AcceptAll()));
    Error err = LoadOne(mixed, "k");
    EXPECT_EQ(!err, c.stored) << err.Message();
    // The cluster is destroyed so the next case's Start builds a fresh one with its own version.
    cluster_.reset();
  }
}

TEST_F(NorvelleSinkTest, HandsOutAWritePoolPerThreadCount) {
  Start();
  NorvelleSink sink(Settings());
  ASSERT_FALSE(sink.Restrictions("beer", "", AcceptAll()));
  auto callbacks = sink.GetDataCallbacks("beer", "");
  ASSERT_TRUE(callbacks.ok()) << callbacks.error().Message();
  auto* pool = dynamic_cast<Callbacks*>(callbacks->get());
  ASSERT_NE(pool, nullptr);
  // The worker count equals the sink settings' threads value.
  EXPECT_EQ(pool->NumWorkers(), 2);
  // Partition 3 is given directly instead of being derived from the key.
  EXPECT_FALSE(plan::HandOnDocument(*pool, 3, "x", "{\"x\":1}", {}));
  EXPECT_FALSE(pool->Close());
  auto doc = cluster_->cluster()->FindBucket("beer")->Get("x");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value, "{\"x\":1}");
  EXPECT_EQ(doc->flags, 0x02000006u);
  // The missing bucket fails at the settings read, before any connection is made.
  EXPECT_EQ(sink.GetDataCallbacks("nosuch", "").error().Message(), "Bucket nosuch doesn't exist");
}

TEST_F(NorvelleSinkTest, QueriesRangesAndModes) {
  Start();
  NorvelleSink sink(Settings());
  ASSERT_FALSE(sink.Restrictions("beer", "", AcceptAll()));
  // An empty list succeeds and sends nothing, since the emulator records only the next statement.
  EXPECT_FALSE(sink.Query("beer", "", {}));
  EXPECT_FALSE(sink.Query("beer", "", {{"CREATE PRIMARY INDEX ON `beer`", ""}}));
  auto queries = cluster_->rest().Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].value("statement", ""), "CREATE PRIMARY INDEX ON `beer`");
  // A bad statement comes back as an error, which is true here.
  EXPECT_TRUE(sink.Query("beer", "", {{"NOT A STATEMENT", ""}}));
  auto ranges = sink.GetDataRange("beer", "");
  ASSERT_TRUE(ranges.ok());
  // DataRange was never called, so the stored ranges are still empty.
  EXPECT_TRUE(ranges->empty());
  EXPECT_FALSE(sink.ClusterComplete());

  // set_del overrides "lww"; the other four cases cover each pairing of "lww"/"seqno" with the
  // skip flag.
  EXPECT_EQ(NorvelleSink::ChooseMode(true, "lww", false), WorkerOpMode::kSetDel);
  EXPECT_EQ(NorvelleSink::ChooseMode(false, "lww", false), WorkerOpMode::kMetaLastWriteWins);
  EXPECT_EQ(NorvelleSink::ChooseMode(false, "lww", true),
            WorkerOpMode::kMetaLastWriteWinsSkipConflictResolution);
  EXPECT_EQ(NorvelleSink::ChooseMode(false, "seqno", false), WorkerOpMode::kMeta);
  EXPECT_EQ(NorvelleSink::ChooseMode(false, "seqno", true),
            WorkerOpMode::kMetaSkipConflictResolution);
}

}  // namespace
}  // namespace backup::norvelle
