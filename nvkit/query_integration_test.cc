// The query client against the cluster emulator: buckets opened over KV, statements sent
// to the query service of the bucket's agent, over HTTP and over verified HTTPS.

#include <gtest/gtest.h>

#include <functional>

#include "nvkit/cluster.h"
#include "nvkit/errors.h"
#include "nvkit/http_client.h"
#include "nvkit/zql_response.h"
#include "nvkitcore/tls_settings.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace nvkit {
namespace {

using testcluster::BucketSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using namespace std::chrono_literals;

// Runs a one-node loopback cluster with a bucket named "beer"; each test calls StartCluster before
// it uses cluster_.
class QueryClusterTest : public testcluster::LoopbackClusterTest {
 protected:
  // tls turns on the emulator's secure ports, query turns the node's query service on or off, and
  // tweak may edit the options last, after the defaults below.
  void StartCluster(bool tls = false, bool query = true,
                    std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(1, "beer", 16);
    options.tls = tls;
    options.spec.nodes[0].query = query;
    // The bucket gets its own password and user alice is granted it, so both authentication styles
    // can be tried against one bucket.
    options.spec.buckets[0].password = "bucketpw";
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    if (tweak) tweak(options);
    StartLoopback(std::move(options));
  }

  std::shared_ptr<Cluster> ConnectTo(const std::string& connstr) {
    auto c = Connect(connstr);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    // A failed connect is recorded as a test failure and yields nullptr, which callers check with
    // ASSERT_TRUE.
    return c.ok() ? *c : nullptr;
  }
};

// Covers a successful statement, the service's own error on a repeat, the exact body sent, and
// what remains after the bucket closes.
TEST_F(QueryClusterTest, RunsStatementsWithThePasswordAuthenticator) {
  StartCluster();
  auto cluster = ConnectTo(cluster_->KvUrl(0));
  ASSERT_TRUE(cluster);
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  auto bucket = cluster->OpenBucket("beer", "");
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  EXPECT_EQ((*bucket)->Name(), "beer");
  // With one bucket open, RandomBucket has something to return.
  EXPECT_TRUE(cluster->RandomBucket().ok());

  ZqlQuery query = ZqlQuery::FromString("CREATE INDEX by_name ON `beer`(name)");
  query.Consistency(ConsistencyMode::kNotBounded);
  auto results = (*bucket)->ExecuteZqlQuery(query);
  ASSERT_TRUE(results.ok()) << results.error().Message();
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "by_name"));
  QueryResults& r = **results;
  // The results name the query port they came from.
  EXPECT_EQ(r.SourceEndpoint(), "127.0.0.1:" + std::to_string(cluster_->Node(0).query_port));
  EXPECT_FALSE(r.RequestId().ok());
  EXPECT_FALSE(r.NextBytes());
  EXPECT_FALSE(r.Close());
  EXPECT_FALSE(r.RequestId()->empty());

  // The same statement again: the service's error, as "[code] msg".
  auto again = (*bucket)->ExecuteZqlQuery(query);
  ASSERT_FALSE(again.ok());
  // Repeating CREATE INDEX fails on the service; the text is the first entry as "[code] msg" and
  // the error is a ZqlMultiError.
  EXPECT_EQ(again.error().Message(), "[4300] The index by_name already exists.");
  ASSERT_TRUE(again.error().As<ZqlMultiError>());

  auto queries = cluster_->rest().Queries();
  // Both statements reached the emulator, the failing one included.
  ASSERT_EQ(queries.size(), 2u);
  // The body is compared as serialised text, so key order matters; with no time-out set on the
  // query, "1m15s" is sent.
  EXPECT_EQ(
      queries[0].dump(),
      R"x({"scan_consistency":"not_bounded","statement":"CREATE INDEX by_name ON `beer`(name)",)x"
      R"x("timeout":"1m15s"})x");

  EXPECT_FALSE((*bucket)->Close());
  auto none = cluster->RandomBucket();
  ASSERT_FALSE(none.ok());
  // Closing the only bucket leaves RandomBucket with the fixed ErrNoOpenBuckets, matched by
  // identity.
  EXPECT_TRUE(none.error() == ErrNoOpenBuckets());
  // A closed bucket has no query endpoints left.
  auto closed = (*bucket)->ExecuteZqlQuery(query);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "No available ZQL nodes.");
}

TEST_F(QueryClusterTest, BucketPasswordWithoutAnAuthenticator) {
  StartCluster();
  auto cluster = ConnectTo(cluster_->KvUrl(0));
  ASSERT_TRUE(cluster);
  // A bucket password alone, with no authenticator set, is enough for the query service.
  auto bucket = cluster->OpenBucket("beer", "bucketpw");
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  auto results = (*bucket)->ExecuteZqlQuery(ZqlQuery::FromString("CREATE PRIMARY INDEX ON beer"));
  ASSERT_TRUE(results.ok()) << results.error().Message();
  EXPECT_FALSE(cluster->Close());
  EXPECT_FALSE(cluster->RandomBucket().ok());
}

TEST_F(QueryClusterTest, OpenBucketFailures) {
  StartCluster();
  auto cluster = ConnectTo(cluster_->KvUrl(0));
  ASSERT_TRUE(cluster);
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  // An authenticator together with a bucket password fails with the fixed ErrMixedAuthentication.
  auto mixed = cluster->OpenBucket("beer", "bucketpw");
  ASSERT_FALSE(mixed.ok());
  EXPECT_TRUE(mixed.error() == ErrMixedAuthentication());

  // Wrong credentials fail with an error that Is ErrAuthError, and no bucket is left open.
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "wrong"));
  auto refused = cluster->OpenBucket("beer", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrAuthError())) << refused.error().Message();
  EXPECT_FALSE(cluster->RandomBucket().ok());
}

TEST_F(QueryClusterTest, NoQueryService) {
  // The node runs without a query service, so the bucket opens but has no query endpoint.
  StartCluster(false, false);
  auto cluster = ConnectTo(cluster_->KvUrl(0));
  ASSERT_TRUE(cluster);
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  auto bucket = cluster->OpenBucket("beer", "");
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  auto results = (*bucket)->ExecuteZqlQuery(ZqlQuery::FromString("SELECT 1"));
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Message(), "No available ZQL nodes.");
  // This failure is a ClientError from the client's own check, not an answer from a service.
  EXPECT_TRUE(results.error().As<ClientError>());
  EXPECT_FALSE((*bucket)->Close());
}

TEST_F(QueryClusterTest, QueryTimeOutFromTheConnectionString) {
  StartCluster();
  // zql_timeout=150 becomes a 150ms limit, sent in each query body as "150ms".
  auto cluster = ConnectTo(cluster_->KvUrl(0) + "?zql_timeout=150");
  ASSERT_TRUE(cluster);
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  auto bucket = cluster->OpenBucket("beer", "");
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  // A 700ms delay outlasts the 150ms limit, so the request fails with an error that Is ErrTimeout.
  cluster_->rest().faults.delay_ms = 700;
  auto results = (*bucket)->ExecuteZqlQuery(ZqlQuery::FromString("SELECT 1"));
  ASSERT_FALSE(results.ok());
  EXPECT_TRUE(results.error().Is(ErrTimeout())) << results.error().Message();
  // With the delay removed, the same bucket still works.
  cluster_->rest().faults.delay_ms = 0;
  ASSERT_TRUE((*bucket)->ExecuteZqlQuery(ZqlQuery::FromString("SELECT 2")).ok());
  // Every recorded body, the timed-out one included, carries the limit.
  for (const auto& q : cluster_->rest().Queries()) EXPECT_EQ(q["timeout"], "150ms");
  EXPECT_FALSE((*bucket)->Close());
}

TEST_F(QueryClusterTest, SecureClusterVerifiesTheQueryService) {
  StartCluster(true);
  // The connection string points at the TLS KV port and names the emulator's CA file.
  auto cluster = ConnectTo(cluster_->KvUrl(0, true) + "?certpath=" + cluster_->CaFile());
  ASSERT_TRUE(cluster);
  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  auto bucket = cluster->OpenBucket("beer", "");
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  auto eps = (*bucket)->agent().ZqlEps();
  // Over TLS the agent lists only the HTTPS query endpoint.
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0], "https://127.0.0.1:" + std::to_string(cluster_->Node(0).query_tls_port));
  auto results = (*bucket)->ExecuteZqlQuery(ZqlQuery::FromString("CREATE INDEX i ON beer(a)"));
  ASSERT_TRUE(results.ok()) << results.error().Message();
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "i"));
  EXPECT_FALSE((*bucket)->Close());

  // The query service's certificate is checked on its own: the system's roots do not
  // know the emulator's CA, the CA file does, and only an explicit skip goes without.
  auto roots = nvkitcore::LoadCertPool(cluster_->CaFile());
  ASSERT_TRUE(roots.ok());
  HttpRequest request;
  request.url = eps[0] + "/query/service";
  request.body = R"({"statement":"SELECT 1"})";
  request.headers.emplace_back("Content-Type", "application/json");
  request.basic_auth = std::make_pair("alice", "secret");
  // Empty settings fall back to the system's roots, and the failure text must mention
  // "certificate".
  HttpClient system_roots{nvkitcore::TlsSettings{}};
  auto refused = DoHttpWithTimeout(system_roots, request, 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos)
      << refused.error().Message();
  HttpClient with_ca{nvkitcore::TlsSettings{}};
  // Using the CA file's pool as roots lets the same request through with status 200.
  with_ca.tls->RootCAs = *roots;
  auto verified = DoHttpWithTimeout(with_ca, request, 10s);
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  EXPECT_EQ(verified->status, 200);
  HttpClient skipping{nvkitcore::TlsSettings{}};
  // InsecureSkipVerify alone also succeeds, with no roots given.
  skipping.tls->InsecureSkipVerify = true;
  EXPECT_TRUE(DoHttpWithTimeout(skipping, request, 10s).ok());
}

}  // namespace
}  // namespace nvkit
