// The index-statement runner against the cluster emulator's query service: statements in
// order, the first failure ending the step, credentials, time-out and verified TLS.

#include "backup/norvelle/query_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

#include "backup/utils/temp_dir_for_test.h"
#include "nvkit/errors.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup::norvelle {
namespace {

using testcluster::BucketSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::Error;

// Wraps each text as a ZQLQuery whose second field is left empty.
std::vector<value::ZQLQuery> Statements(std::initializer_list<const char*> texts) {
  std::vector<value::ZQLQuery> out;
  for (const char* t : texts) out.push_back({t, ""});
  return out;
}

class QueryRunnerTest : public testcluster::LoopbackClusterTest {
 protected:
  // One node with a 16-partition "beer" bucket. `query` decides whether the node runs a query
  // service, and alice gets rights on "beer".
  void StartCluster(bool tls = false, bool query = true) {
    TestClusterOptions options = LoopbackOptions(1, "beer", 16);
    options.tls = tls;
    options.spec.nodes[0].query = query;
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    StartLoopback(std::move(options));
  }
};

TEST_F(QueryRunnerTest, NoStatementsContactsNothing) {
  // Nothing listens there; an empty list must not even try.
  EXPECT_FALSE(Query("norvelle://127.0.0.1:1", "beer", "alice", "secret", nullptr, {}));
  // The secure scheme is also left uncontacted.
  EXPECT_FALSE(Query("norvelles://127.0.0.1:1", "beer", "alice", "secret", nullptr, {}));
}

// The failing second statement ends the step: the first index exists, while the third is neither
// built nor sent. The first request body shows the not_bounded consistency and a "1m15s" time-out.
TEST_F(QueryRunnerTest, StatementsInOrderUntilTheFirstFailure) {
  StartCluster();
  Error err = Query(cluster_->KvUrl(0), "beer", "alice", "secret", nullptr,
                    Statements({"CREATE INDEX first ON `beer`(a)", "CREATE INDEXX broken",
                                "CREATE INDEX third ON `beer`(c)"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("[3000] syntax error - at ", 0), 0u) << err.Message();
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "first"));
  EXPECT_FALSE(cluster_->rest().HasIndex("beer", "third"));
  auto sent = cluster_->rest().Queries();
  ASSERT_EQ(sent.size(), 2u);  // the third is never sent
  EXPECT_EQ(sent[0], (nlohmann::json{{"scan_consistency", "not_bounded"},
                                     {"statement", "CREATE INDEX first ON `beer`(a)"},
                                     {"timeout", "1m15s"}}));
  EXPECT_EQ(sent[1]["statement"], "CREATE INDEXX broken");

  // All good: every statement applied.
  EXPECT_FALSE(
      Query(cluster_->KvUrl(0), "beer", "alice", "secret", nullptr,
            Statements({"CREATE INDEX third ON `beer`(c)", "BUILD INDEX ON beer(third)"})));
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "third"));
}

// All three faults are reset before each case, so exactly one is active at a time.
TEST_F(QueryRunnerTest, ServiceFailures) {
  StartCluster();
  const auto one = Statements({"SELECT 1"});
  struct Case {
    std::function<void()> fault;
    std::string error;
  };
  const Case cases[] = {
      // The query service refuses the user although the data service took it.
      {[&] { cluster_->rest().faults.refuse_auth = true; }, "[10000] Authentication Failure"},
      {[&] { cluster_->rest().faults.query_error_code = 5000; },
       "[5000] Injected failure for statement: SELECT 1"},
      {[&] { cluster_->rest().faults.query_http_status = 500; },
       "HTTP Error - Status code was 500."},
  };
  for (const Case& c : cases) {
    cluster_->rest().faults.refuse_auth = false;
    cluster_->rest().faults.query_error_code = 0;
    cluster_->rest().faults.query_http_status = 0;
    c.fault();
    Error err = Query(cluster_->KvUrl(0), "beer", "alice", "secret", nullptr, one);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
}

// A wrong password gives the client's authentication error and an unknown bucket fails too. The
// bucket is opened before any statement, so neither case reaches the query service.
TEST_F(QueryRunnerTest, ConnectionFailures) {
  StartCluster();
  const auto one = Statements({"SELECT 1"});
  Error wrong = Query(cluster_->KvUrl(0), "beer", "alice", "wrong", nullptr, one);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong.Is(nvkit::ErrAuthError())) << wrong.Message();
  EXPECT_TRUE(Query(cluster_->KvUrl(0), "wine", "alice", "secret", nullptr, one));
  EXPECT_TRUE(cluster_->rest().Queries().empty());
}

// With the node's query service off, opening the bucket still works, but the statement finds no
// query node.
TEST_F(QueryRunnerTest, NoQueryService) {
  StartCluster(false, false);
  Error err =
      Query(cluster_->KvUrl(0), "beer", "alice", "secret", nullptr, Statements({"SELECT 1"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No available ZQL nodes.");
}

// Each answer is delayed 700 ms while the connection string allows 150 ms, so the first statement
// times out and the error names the query service's path.
TEST_F(QueryRunnerTest, TimeOut) {
  StartCluster();
  cluster_->rest().faults.delay_ms = 700;
  // The cluster's query time-out comes from the connection string.
  Error err = Query(cluster_->KvUrl(0) + "?zql_timeout=150", "beer", "alice", "secret", nullptr,
                    Statements({"SELECT 1", "SELECT 2"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(nvkit::ErrTimeout())) << err.Message();
  EXPECT_NE(err.Message().find("/query/service\": net/http: request canceled"), std::string::npos)
      << err.Message();
}

// Roots read from the emulator's CA file let the verified secure run succeed. Without roots, both
// Query and QueryRunnerFor(false) are refused, and only QueryRunnerFor(true) skips the check.
TEST_F(QueryRunnerTest, SecureClusterIsVerified) {
  StartCluster(true);
  const std::string host = cluster_->KvUrl(0, true);
  // The CA file's certificates, as the run read them.
  utils::TlsClientConfig tls;
  tls.root_cas_pem = utils::ReadAll(cluster_->CaFile());
  auto roots = TrustedRoots::Of(&tls);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_FALSE(Query(host, "beer", "alice", "secret", *roots,
                     Statements({"CREATE INDEX secure ON beer(s)"})));
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "secure"));

  // Without them the server is checked against the system's roots, which do not
  // know the emulator's CA.
  Error refused = Query(host, "beer", "alice", "secret", nullptr, Statements({"SELECT 1"}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(
      QueryRunnerFor(false)(host, "beer", "alice", "secret", nullptr, Statements({"SELECT 1"})));
  // Only --no-ssl-verify goes without the check.
  EXPECT_FALSE(QueryRunnerFor(true)(host, "beer", "alice", "secret", nullptr,
                                    Statements({"CREATE INDEX unverified ON beer(u)"})));
  EXPECT_TRUE(cluster_->rest().HasIndex("beer", "unverified"));
}

}  // namespace
}  // namespace backup::norvelle
