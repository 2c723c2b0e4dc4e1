/*
 * Tests Connect: the agent template's defaults; the failures for a bucket, malformed time-out
 * options and an unreadable certificate file; how time-outs are parsed and saturated; and how
 * MakeAgentConfig combines a bucket password with each kind of authenticator.
 */
#include <gtest/gtest.h>

#include "nvkit/cluster.h"
#include "nvkit/errors.h"

namespace nvkit {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Cluster> MustConnect(const std::string& connstr) {
  auto cluster = Connect(connstr);
  EXPECT_TRUE(cluster.ok()) << connstr << ": " << cluster.error().Message();
  // A null cluster on failure lets each test stop at its ASSERT_TRUE.
  return cluster.ok() ? *cluster : nullptr;
}

TEST(ConnectTest, Template) {
  auto cluster = MustConnect("norvelle://127.0.0.1:11210");
  ASSERT_TRUE(cluster);
  const nvkitcore::AgentConfig& c = cluster->AgentConfigTemplate();
  EXPECT_EQ(c.UserString, "nvkit/v1.3.7");
  EXPECT_EQ(c.ConnectTimeout, 60s);
  EXPECT_EQ(c.ServerConnectTimeout, 7s);
  EXPECT_EQ(c.NmvRetryDelay, 100ms);
  EXPECT_TRUE(c.UseKvErrorMaps);
  EXPECT_TRUE(c.UseDurations);
  EXPECT_TRUE(c.NoRootTraceSpans);
  EXPECT_TRUE(c.Tracer);
  // The single host becomes the only KV address, and the plain scheme leaves TlsConfig unset.
  EXPECT_EQ(c.MemdAddrs, std::vector<std::string>{"127.0.0.1:11210"});
  EXPECT_FALSE(c.TlsConfig);
  EXPECT_EQ(cluster->ZqlTimeout(), 75s);
  EXPECT_EQ(cluster->FtsTimeout(), 75s);
  EXPECT_FALSE(cluster->authenticator());
  auto none = cluster->RandomBucket();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error() == ErrNoOpenBuckets());
  // Close with no buckets opened returns no error.
  EXPECT_FALSE(cluster->Close());
}

TEST(ConnectTest, Failures) {
  struct Case {
    std::string connstr;
    std::string error;
  };
  // The empty value and the non-integer forms fail alike; the repeated case fails on its last
  // value.
  const Case cases[] = {
      {"norvelle://127.0.0.1/beer",
       "Connection string passed to Connect() must not have any bucket specified!"},
      {"norvelle://127.0.0.1?zql_timeout=abc", "zql_timeout option must be a number"},
      {"norvelle://127.0.0.1?zql_timeout=1.5", "zql_timeout option must be a number"},
      {"norvelle://127.0.0.1?zql_timeout=", "zql_timeout option must be a number"},
      {"norvelle://127.0.0.1?zql_timeout=100&zql_timeout=x", "zql_timeout option must be a number"},
      {"norvelle://127.0.0.1?fts_timeout=1s", "fts_timeout option must be a number"},
      {"norvelles://127.0.0.1?certpath=/nonexistent/ca.pem", ""},  // the file's read error
  };
  for (const Case& c : cases) {
    auto got = Connect(c.connstr);
    ASSERT_FALSE(got.ok()) << c.connstr;
    // An empty expected message checks only that Connect fails, as for the certificate path, whose
    // message comes from reading the file.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error) << c.connstr;
    }
  }
}

TEST(ConnectTest, Timeouts) {
  auto cluster = MustConnect("norvelle://127.0.0.1?zql_timeout=2000&zql_timeout=500&fts_timeout=9");
  ASSERT_TRUE(cluster);
  // The last of the two zql_timeout values wins; fts_timeout=9 is 9 ms.
  EXPECT_EQ(cluster->ZqlTimeout(), 500ms);
  EXPECT_EQ(cluster->FtsTimeout(), 9ms);
  // Far beyond the range of a duration: saturated, not wrapped.
  cluster = MustConnect("norvelle://127.0.0.1?zql_timeout=9223372036854775807");
  ASSERT_TRUE(cluster);
  // 9223372036854775807 ms fits in int64 but is beyond what nanoseconds can hold, so ParseMillis
  // saturates it.
  EXPECT_EQ(cluster->ZqlTimeout(), Duration::max());
}

TEST(ConnectTest, BucketAgentConfiguration) {
  auto cluster = MustConnect("norvelle://127.0.0.1");
  ASSERT_TRUE(cluster);

  // Without an authenticator the bucket password is used through a generated
  // cluster authenticator.
  auto config = cluster->MakeAgentConfig("beer", "bp", false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->BucketName, "beer");
  EXPECT_EQ(config->Password, "bp");
  EXPECT_FALSE(config->UseMutationTokens);
  ASSERT_TRUE(config->Auth);
  // The generated authenticator answers for the bucket with (beer, bp).
  auto creds = config->Auth->Credentials({nvkitcore::ServiceType::kMemd, "127.0.0.1:11210"});
  ASSERT_TRUE(creds.ok());
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0].Username, "beer");
  EXPECT_EQ((*creds)[0].Password, "bp");
  // force_mt is copied into UseMutationTokens.
  EXPECT_TRUE(cluster->MakeAgentConfig("beer", "bp", true)->UseMutationTokens);

  cluster->SetAuthenticator(std::make_shared<PasswordAuthenticator>("alice", "secret"));
  // An authenticator together with a bucket password is refused.
  auto mixed = cluster->MakeAgentConfig("beer", "bp", false);
  ASSERT_FALSE(mixed.ok());
  EXPECT_TRUE(mixed.error() == ErrMixedAuthentication());
  // With an empty password, the authenticator's own user is used.
  config = cluster->MakeAgentConfig("beer", "", false);
  ASSERT_TRUE(config.ok());
  creds = config->Auth->Credentials({nvkitcore::ServiceType::kMgmt, "127.0.0.1:8091"});
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ((*creds)[0].Username, "alice");
  EXPECT_EQ((*creds)[0].Password, "secret");

  // A certificate authenticator needs a client certificate.
  cluster->SetAuthenticator(std::make_shared<CertAuthenticator>());
  // The cluster has no TLS configuration, so there are no client certificates for the
  // CertAuthenticator.
  auto cert = cluster->MakeAgentConfig("beer", "", false);
  ASSERT_FALSE(cert.ok());
  EXPECT_TRUE(cert.error() == ErrMixedCertAuthentication());
}

}  // namespace
}  // namespace nvkit
