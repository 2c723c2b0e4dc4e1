// The cluster source against the cluster emulator: bucket list, restrictions and
// credentials by cluster version, views of ephemeral buckets, latest positions and the data
// step with its callbacks' close.

#include "backup/norvelle/norvelle_source.h"

#include <gtest/gtest.h>

#include <set>

#include "backup/plan/recording_callbacks_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup::norvelle {
namespace {

using testcluster::BucketSpec;
using testcluster::DocState;
using testcluster::Document;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::Error;

// The fixture starts a loopback cluster and a NorvelleSource over it on each StartCluster call,
// replacing both `cluster_` and `source_`, so the looping tests below get a fresh cluster for
// every case.
class NorvelleSourceTest : public testcluster::LoopbackClusterTest {
 protected:
  // Besides "beer", the spec adds a memcached bucket "cache", an 8-partition ephemeral bucket
  // "eph" and the user "alice". `tweak` runs last, so it can override any of these, such as faults
  // or a user's refused rights.
  void StartCluster(const std::string& version = "7.1.3-1234",
                    std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(1, "beer", 8);
    options.spec.nodes[0].version = version;
    // The bucket password is what the source logs into the data service with on old cluster
    // versions, as the credential tests check.
    options.spec.buckets[0].password = "bucketpw";
    BucketSpec cache;
    cache.name = "cache";
    cache.type = "memcached";
    options.spec.buckets.push_back(cache);
    BucketSpec eph;
    eph.name = "eph";
    eph.num_partitions = 8;
    eph.type = "ephemeral";
    options.spec.buckets.push_back(eph);
    options.spec.users.push_back({"alice", "secret", {}});
    if (tweak) tweak(options);
    // If the start fails fatally, the helper returns before building a source over a cluster that
    // is not running.
    ASSERT_NO_FATAL_FAILURE(StartLoopback(std::move(options)));
    source_ = std::make_unique<NorvelleSource>(
        std::make_shared<RestClient>(cluster_->RestUrl(0), "alice", "secret"), nullptr,
        cluster_->RestUrl(0), "alice", "secret", 2);
  }

  // Counts the data-service requests logged under `user` whose op contains "SELECT"; the tests
  // read this as the number of data-service logins made under that name. The log covers the
  // cluster's whole life.
  int KvLogins(const std::string& user) {
    int n = 0;
    for (const auto& r : cluster_->cluster()->RequestLog()) {
      if (r.service == "kv" && r.user == user && r.op.find("SELECT") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<NorvelleSource> source_;
};

// Memcached buckets are dropped from the list, and each remaining bucket maps to its UUID as the
// cluster's own spec holds it.
TEST_F(NorvelleSourceTest, BucketListLeavesOutMemcachedBuckets) {
  StartCluster();
  auto buckets = source_->ListBuckets();
  ASSERT_TRUE(buckets.ok()) << buckets.error().Message();
  EXPECT_EQ(buckets->count("cache"), 0u);
  ASSERT_EQ(buckets->count("beer"), 1u);
  EXPECT_EQ(buckets->at("beer"), cluster_->cluster()->FindBucket("beer")->Spec().uuid);
}

// Even before any data is read, Stats already reports Complete.
TEST_F(NorvelleSourceTest, QueryAndClusterConfigNeverFail) {
  StartCluster();
  auto q = source_->Query("beer", "");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->empty());
  EXPECT_FALSE(source_->ClusterConfig());
  EXPECT_FALSE(source_->ClusterComplete());
  EXPECT_TRUE(source_->Stats().Complete);
}

// Below 5.0 the data-service login is the bucket's name and password; from 5.0 on it is the
// command-line user. "10.0.0" is included because a plain text compare would order it before
// "5.0.0". Restrictions runs before the credentials are asked for in each case.
TEST_F(NorvelleSourceTest, CredentialsFollowTheClusterVersion) {
  struct Case {
    std::string version;
    bool command_line;
  };
  for (const Case& c : {Case{"4.6.0-1", false}, Case{"5.0.0-1", true}, Case{"6.5.1-1", true},
                        Case{"10.0.0-1", true}}) {
    StartCluster(c.version);
    auto r = source_->Restrictions("beer", "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto creds = source_->DataServiceCredentialsCompat("beer");
    ASSERT_TRUE(creds.ok());
    if (c.command_line) {
      EXPECT_EQ(*creds, std::make_pair(std::string("alice"), std::string("secret"))) << c.version;
    } else {
      EXPECT_EQ(*creds, std::make_pair(std::string("beer"), std::string("bucketpw"))) << c.version;
    }
  }
}

TEST_F(NorvelleSourceTest, OldClusterStreamsWithTheBucketPassword) {
  StartCluster("4.6.0-1");
  cluster_->cluster()->FindBucket("beer")->Preload({{"a", "{}", 0, 0, 1}});
  ASSERT_TRUE(source_->Restrictions("beer", "").ok());
  auto ranges = source_->LatestSeqnos("beer", "");
  ASSERT_TRUE(ranges.ok()) << ranges.error().Message();
  // The 4.6 stream logs in as the bucket and never as alice.
  EXPECT_GT(KvLogins("beer"), 0);
  EXPECT_EQ(KvLogins("alice"), 0);
}

TEST_F(NorvelleSourceTest, CredentialChoiceHoldsWhereBucketLoginsAreRefused) {
  // A cluster without bucket passwords refuses the bucket's name and password: only a version
  // that picks the command line's credentials can stream from it.
  struct Case {
    std::string version;
    bool streams;
  };
  for (const Case& c : {Case{"4.6.0-1", false}, Case{"7.1.3-1234", true}}) {
    SCOPED_TRACE(c.version);
    StartCluster(c.version,
                 [](TestClusterOptions& o) { o.spec.faults.refuse_bucket_login = true; });
    FindBucket()->Preload({{"a", "{}", 0, 0, 1}});
    ASSERT_TRUE(source_->Restrictions("beer", "").ok());
    auto ranges = source_->LatestSeqnos("beer", "");
    // With bucket logins refused, the 4.6 case cannot stream at all, while 7.1.3 streams as alice.
    EXPECT_EQ(ranges.ok(), c.streams);
    EXPECT_EQ(KvLogins("alice") > 0, c.streams);
    EXPECT_EQ(KvLogins("beer"), 0);
  }
}

// Each refused right makes LatestSeqnos fail with a message naming the data-service API:
// "failover_log" shows up as `failovers` and "stream" as `dcp_open`. With nothing refused, the
// positions are read.
TEST_F(NorvelleSourceTest, StepsNeedTheirRights) {
  struct Case {
    std::string refused;
    std::string error;  // empty: the positions are read
  };
  for (const Case& c :
       {Case{"stats", "Invalid permissions for `stats` API in the data service"},
        Case{"failover_log", "Invalid permissions for `failovers` API in the data service"},
        Case{"stream", "Invalid permissions for `dcp_open` API in the data service"},
        Case{"", ""}}) {
    SCOPED_TRACE("refused: " + c.refused);
    StartCluster("7.1.3-1234", [&](TestClusterOptions& o) {
      if (!c.refused.empty()) o.spec.users[0].refused = {c.refused};
    });
    FindBucket()->Preload({{"a", "{}", 0, 0, 1}});
    ASSERT_TRUE(source_->Restrictions("beer", "").ok());  // the version picks the user's login
    auto ranges = source_->LatestSeqnos("beer", "");
    EXPECT_EQ(ranges.ok() ? "" : ranges.error().Message(), c.error);
  }
}

// Dave only has rights on "eph", so reading the views of "beer" fails and the REST error spells
// out the missing permission.
TEST_F(NorvelleSourceTest, ForbiddenBucketAnswersWithTheMissingPermission) {
  StartCluster("7.1.3-1234", [](TestClusterOptions& o) {
    o.spec.users.push_back({"dave", "pw", {"eph"}});
  });
  RestClient dave(cluster_->RestUrl(0), "dave", "pw");
  auto views = dave.GetViews("beer");
  ASSERT_FALSE(views.ok());
  EXPECT_NE(views.error().Message().find(
                "Forbidden. User needs the following permissions: cluster.bucket[beer].views!read"),
            std::string::npos)
      << views.error().Message();
  EXPECT_TRUE(dave.GetViews("eph").ok());
}

// One case has only the legacy node list and the other an answering node with no hostname; in
// both, every one of the 20 preloaded documents still reaches the callbacks.
TEST_F(NorvelleSourceTest, StreamsFromLegacyAndNamelessConfigurations) {
  struct Case {
    const char* name;
    bool nodes_ext, ext_hostname;
  };
  for (const Case& c : {Case{"legacy node list only", false, true},
                        Case{"answering node without a hostname", true, false}}) {
    SCOPED_TRACE(c.name);
    StartCluster("7.1.3-1234", [&](TestClusterOptions& o) {
      o.spec.nodes_ext = c.nodes_ext;
      o.spec.ext_hostname = c.ext_hostname;
    });
    std::vector<Document> docs;
    for (int i = 0; i < 20; ++i) docs.push_back({"k" + std::to_string(i), "{}", 0, 0, 1});
    FindBucket()->Preload(docs);
    auto ranges = source_->LatestSeqnos("beer", "");
    ASSERT_TRUE(ranges.ok()) << ranges.error().Message();
    auto cb = std::make_shared<plan::RecordingCallbacks>();
    EXPECT_FALSE(source_->Data("beer", "", *ranges, cb));
    EXPECT_EQ(cb->Mutations().size(), docs.size());
  }
}

// For an ephemeral bucket, Views answers empty without sending any design-document request.
TEST_F(NorvelleSourceTest, EphemeralBucketsHaveNoViews) {
  StartCluster();
  auto views = source_->Views("eph", "");
  ASSERT_TRUE(views.ok()) << views.error().Message();
  EXPECT_TRUE(views->empty());
  for (const auto& r : cluster_->cluster()->RequestLog()) {
    EXPECT_EQ(r.op.find("ddocs"), std::string::npos) << r.op;
  }
}

// Every range starts from zero and ends at the partition's high sequence number. Last and Cur
// share the same failover log, which has at least one entry.
TEST_F(NorvelleSourceTest, LatestPositionsStartAtZero) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  bucket->Preload({{"a", "{}", 0, 0, 1}, {"b", "{}", 0, 0, 1}, {"c", "{}", 0, 0, 1}});
  auto ranges = source_->LatestSeqnos("beer", "");
  ASSERT_TRUE(ranges.ok()) << ranges.error().Message();
  ASSERT_EQ(ranges->size(), 8u);
  for (const auto& [vb, r] : *ranges) {
    EXPECT_EQ(r->Last->Seqno, 0u);
    EXPECT_EQ(r->Last->SnapStart, 0u);
    EXPECT_EQ(r->Last->SnapEnd, 0u);
    EXPECT_EQ(r->Cur->Seqno, bucket->HighSeqno(vb));
    ASSERT_TRUE(r->Last->Log);
    EXPECT_EQ(r->Last->Log, r->Cur->Log);
    EXPECT_GE(r->Last->Log->Size, 1);
  }
}

// A clean Data step closes the callbacks exactly once. The bucket stats count 30 items received,
// against an estimate of 30.
TEST_F(NorvelleSourceTest, DataStreamsEveryDocumentAndClosesTheCallbacks) {
  StartCluster();
  auto bucket = cluster_->cluster()->FindBucket("beer");
  std::vector<Document> docs;
  for (int i = 0; i < 30; ++i) docs.push_back({"k" + std::to_string(i), "{}", 0, 0, 1});
  bucket->Preload(docs);
  auto ranges = source_->LatestSeqnos("beer", "");
  ASSERT_TRUE(ranges.ok());
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  EXPECT_FALSE(source_->Data("beer", "", *ranges, cb));
  EXPECT_EQ(cb->Closes(), 1);
  EXPECT_EQ(cb->Mutations().size(), 30u);
  auto stats = source_->Stats().Buckets.at("beer");
  EXPECT_TRUE(stats.Complete);
  EXPECT_EQ(stats.ItemsReceived, 30u);
  EXPECT_EQ(stats.EstTotal, 30u);
}

// When streaming succeeds, the error from Close becomes the step's result, and Close is still
// called once.
TEST_F(NorvelleSourceTest, CloseErrorFailsACleanDataStep) {
  StartCluster();
  cluster_->cluster()->FindBucket("beer")->Preload({{"a", "{}", 0, 0, 1}});
  auto ranges = source_->LatestSeqnos("beer", "");
  ASSERT_TRUE(ranges.ok());
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  cb->Answer(plan::RecordingCallbacks::Op::kClose, utils::NewError("disk full"));
  Error err = source_->Data("beer", "", *ranges, cb);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(cb->Closes(), 1);
}

// The injected rollback makes streaming fail, and that failure's generic message is returned
// instead of "disk full". Close is still called once.
TEST_F(NorvelleSourceTest, StreamingErrorWinsOverTheCloseError) {
  StartCluster();
  cluster_->cluster()->FindBucket("beer")->Preload({{"a", "{}", 0, 0, 1}});
  auto ranges = source_->LatestSeqnos("beer", "");
  ASSERT_TRUE(ranges.ok());
  auto faults = cluster_->cluster()->Faults();
  faults.dcp_rollback = true;
  cluster_->cluster()->SetFaults(faults);
  auto cb = std::make_shared<plan::RecordingCallbacks>();
  cb->Answer(plan::RecordingCallbacks::Op::kClose, utils::NewError("disk full"));
  Error err = source_->Data("beer", "", *ranges, cb);
  EXPECT_EQ(err.Message(),
            "Some errors occurred while transfering data, see logs for more details");
  EXPECT_EQ(cb->Closes(), 1);
}

}  // namespace
}  // namespace backup::norvelle
