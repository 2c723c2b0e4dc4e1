/*
 * Tests the KV bootstrap in three parts. Pure checks cover the HELLO feature list, the
 * client-information JSON and feature lookup. Dials against an emulated loopback cluster use its
 * request log to show which HELLO, SASL, error-map and bucket-selection requests went out. One
 * dial goes to a fake peer that cannot list mechanisms. The fixture builds dial settings with the
 * default authentication handler over a password provider and a sink that keeps the fetched error
 * map, so each test checks the dial's result together with the logged requests. Looping tests
 * start and stop a cluster per case, so each case's counts cover only its own dial.
 */
#include "nvkitcore/bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "nvkitcore/agent_auth.h"
#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace nvkitcore {
namespace {

using testcluster::RequestRecord;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;

// Codes follow the switches in a fixed order after the three always-requested codes, however many
// switches are set.
TEST(BootstrapFeaturesTest, HelloFeatureListFollowsTheSwitches) {
  MemdBootstrapOptions off;
  EXPECT_EQ(HelloFeatures(off), (std::vector<HelloFeature>{0x02, 0x06, 0x08}));
  MemdBootstrapOptions some;
  some.use_kv_error_maps = true;
  some.use_mutation_tokens = true;
  EXPECT_EQ(HelloFeatures(some), (std::vector<HelloFeature>{0x02, 0x06, 0x08, 0x07, 0x04}));
  MemdBootstrapOptions all = some;
  all.use_compression = true;
  all.use_durations = true;
  EXPECT_EQ(HelloFeatures(all),
            (std::vector<HelloFeature>{0x02, 0x06, 0x08, 0x07, 0x04, 0x0a, 0x0f}));
}

TEST(BootstrapFeaturesTest, ClientInfoJson) {
  // Without a user string the agent is the bare agent name, and the connection id is copied into
  // "i" unchanged.
  EXPECT_EQ(HelloClientInfo("", "abc/0123"), R"({"a":"nvkitcore/v7.1.3","i":"abc/0123"})");
  EXPECT_EQ(HelloClientInfo("nvimport 7.1", "x/y"),
            R"({"a":"nvkitcore/v7.1.3 nvimport 7.1","i":"x/y"})");
  // A user string holding a quote and a backslash comes out with each one preceded by a backslash,
  // which keeps the JSON valid.
  EXPECT_EQ(HelloClientInfo("q\"\\", "i"), R"({"a":"nvkitcore/v7.1.3 q\"\\","i":"i"})");
  EXPECT_TRUE(CheckSupportsFeature({0x02, 0x08}, 0x08));
  EXPECT_FALSE(CheckSupportsFeature({0x02, 0x08}, 0x07));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One emulated node with bucket "beer" and user "alice"/"secret" who may use it.
class BootstrapClusterTest : public testcluster::LoopbackClusterTest {
 protected:
  // By default the node offers all three SCRAM variants plus PLAIN and accepts every feature the
  // client can request. Tests narrow either list to steer the mechanism choice or the negotiation.
  void StartCluster(const std::string& mechanisms = "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN",
                    std::vector<std::uint16_t> hello = {0x02, 0x04, 0x06, 0x07, 0x08, 0x0a, 0x0f},
                    bool tls = false) {
    TestClusterOptions options = LoopbackOptions(1, "beer", 1024);
    options.tls = tls;
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    options.spec.sasl_mechanisms = mechanisms;
    options.spec.hello_features = std::move(hello);
    StartLoopback(std::move(options));
  }

  std::string Address(bool tls = false) const {
    auto node = cluster_->Node(0);
    // The TLS and plain KV ports differ, so the address must match the dial's TLS setting.
    return node.host + ":" + std::to_string(tls ? node.kv_tls_port : node.kv_port);
  }

  MemdDialSettings Settings(const std::string& user, const std::string& password,
                            const std::string& bucket, bool tls = false) {
    MemdDialSettings s;
    // Error maps are requested so that a default dial fetches one, which the sink below stores in
    // fetched_map_.
    s.options.use_kv_error_maps = true;
    s.options.server_connect_timeout = std::chrono::seconds(5);
    if (tls) {
      // The cluster's CA file becomes the trusted root, so the server certificate can verify.
      tls_.root_ca_pems = {ReadFile(cluster_->CaFile())};
      s.tls = &tls_;
    }
    // The handler every agent connection runs.
    s.init =
        MakeDefaultAuthHandler(std::make_shared<PasswordAuthProvider>(user, password), bucket, tls);
    s.on_error_map = [this](const std::string& json) {
      fetched_map_ = json;
      return backup::utils::Error();
    };
    return s;
  }

  // Filters the cluster's whole request log by op name, so the counts include every dial made
  // since the cluster started.
  std::vector<RequestRecord> Requests(const std::string& op) const {
    std::vector<RequestRecord> out;
    for (auto& r : cluster_->cluster()->RequestLog()) {
      if (r.op == op) out.push_back(r);
    }
    return out;
  }

  TlsConfig tls_;
  std::string fetched_map_;
};

TEST_F(BootstrapClusterTest, NegotiatesFetchesErrorMapAuthenticatesWithScramAndSelects) {
  StartCluster();
  ScopedLogger logger;
  auto settings = Settings("alice", "secret", "beer");
  settings.options.use_mutation_tokens = true;
  auto client = DialMemdClient(Address(), settings);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // 0x04 is accepted because this test switched mutation tokens on. 0x0a is offered by the server
  // but never requested, so it stays off.
  EXPECT_TRUE((*client)->SupportsFeature(0x07));
  EXPECT_TRUE((*client)->SupportsFeature(0x04));
  EXPECT_TRUE((*client)->SupportsFeature(0x08));
  EXPECT_FALSE((*client)->SupportsFeature(0x0a));  // not requested
  EXPECT_NE(fetched_map_.find("\"revision\""), std::string::npos);

  // Exactly one SASL_AUTH is logged, and it names SCRAM-SHA512, the strongest mechanism offered.
  auto auths = Requests("SASL_AUTH");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].key, "SCRAM-SHA512");
  auto selects = Requests("SELECT_BUCKET");
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].key, "beer");
  // Selecting "beer" succeeds with status 0 after the SCRAM login.
  EXPECT_EQ(selects[0].status, 0);
  EXPECT_FALSE((*client)->Close());
}

TEST_F(BootstrapClusterTest, StrongestOfferedScramIsChosen) {
  struct Case {
    const char* offered;
    const char* used;
  };
  // Each case pairs the offered mechanisms with the one AuthenticateMemd must pick; PLAIN is used
  // only when no SCRAM is offered.
  for (Case c : {Case{"PLAIN SCRAM-SHA1 SCRAM-SHA256", "SCRAM-SHA256"},
                 Case{"SCRAM-SHA1 PLAIN", "SCRAM-SHA1"}, Case{"PLAIN", "PLAIN"}}) {
    SCOPED_TRACE(c.offered);
    StartCluster(c.offered);
    auto client = DialMemdClient(Address(), Settings("alice", "secret", "beer"));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto auths = Requests("SASL_AUTH");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].key, c.used);
    // PLAIN completes on its first request with status 0. A SCRAM first request cannot succeed
    // outright, because AuthScram treats that as a failure, so its logged status is the
    // continuation one.
    EXPECT_EQ(auths[0].status, c.used == std::string("PLAIN") ? 0 : 0x21);
    (*client)->Close();
    StopLoopback();
  }
}

TEST_F(BootstrapClusterTest, WrongPasswordIsTheAuthenticationErrorWithTlsHint) {
  StartCluster();
  ScopedLogger logger;
  // The server refuses SCRAM with the wrong password, so the dial fails with ErrAuthError().
  auto client = DialMemdClient(Address(), Settings("alice", "wrong", "beer"));
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrAuthError())) << client.error().Message();
  bool hint = false;
  // No log line may contain the password, and the refusal must log a warning that mentions TLS.
  for (auto& [level, line] : logger->lines()) {
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    if (line.find("TLS") != std::string::npos && level == LogLevel::kWarn) hint = true;
  }
  EXPECT_TRUE(hint);
  // Failed authentication stops the hook before any bucket is selected.
  EXPECT_TRUE(Requests("SELECT_BUCKET").empty());
}

TEST_F(BootstrapClusterTest, PlainOverTls) {
  StartCluster("SCRAM-SHA512 PLAIN", {0x02, 0x06, 0x07, 0x08}, /*tls=*/true);
  auto client = DialMemdClient(Address(true), Settings("alice", "secret", "beer", true));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Over TLS no mechanism list is requested even though SCRAM is offered, and PLAIN goes to the
  // kv-tls service.
  EXPECT_TRUE(Requests("SASL_LIST_MECHS").empty());
  auto auths = Requests("SASL_AUTH");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].key, "PLAIN");
  EXPECT_EQ(auths[0].service, "kv-tls");
  EXPECT_EQ(Requests("SELECT_BUCKET").size(), 1u);
  (*client)->Close();
}

TEST_F(BootstrapClusterTest, MissingBucketAndRefusedBucket) {
  StartCluster();
  // A bucket the cluster does not have fails the dial with ErrKeyNotFound(), which the dial
  // returns as the hook's error.
  auto missing = DialMemdClient(Address(), Settings("alice", "secret", "wine"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrKeyNotFound())) << missing.error().Message();

  auto faults = cluster_->cluster()->Faults();
  // With the access fault set, selecting a bucket that does exist fails with ErrAccessError().
  faults.refuse_bucket_access = true;
  cluster_->cluster()->SetFaults(faults);
  auto refused = DialMemdClient(Address(), Settings("alice", "secret", "beer"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrAccessError())) << refused.error().Message();
}

TEST_F(BootstrapClusterTest, NoFeaturesMeansAuthenticationOnlyNoMapNoSelection) {
  struct Case {
    const char* offered;
    const char* used;
  };
  for (Case c : {Case{"SCRAM-SHA256 PLAIN", "SCRAM-SHA256"}, Case{"PLAIN", "PLAIN"}}) {
    SCOPED_TRACE(c.offered);
    // An empty HELLO list means neither 0x07 nor 0x08 is negotiated. So no error map is fetched
    // and no selection is sent, yet authentication still runs.
    StartCluster(c.offered, {});
    auto client = DialMemdClient(Address(), Settings("alice", "secret", "beer"));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_TRUE(Requests("GET_ERROR_MAP").empty());
    EXPECT_TRUE(Requests("SELECT_BUCKET").empty());
    auto auths = Requests("SASL_AUTH");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].key, c.used);
    EXPECT_TRUE(fetched_map_.empty());
    (*client)->Close();
    StopLoopback();
  }
}

// A server that does not know the mechanism-list command: the password goes with PLAIN.
TEST(BootstrapPeerTest, PlainWhenTheServerCannotListMechanisms) {
  std::mutex mu;
  std::vector<std::string> mechanisms;
  // The peer answers mechanism listing with unknown command and every other request with success,
  // recording each SASL auth's mechanism. The mutex guards the list because both the peer handler
  // and the test body use it.
  FakeKvPeer peer([&](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
      if (p.opcode == cmd::kSaslListMechs) {
        conn.Write(PeerConn::Reply(p, kStatusUnknownCommand));
        continue;
      }
      if (p.opcode == cmd::kSaslAuth) {
        std::lock_guard lock(mu);
        mechanisms.push_back(p.key);
      }
      conn.Write(PeerConn::Reply(p));
    }
  });
  MemdDialSettings settings;
  settings.options.server_connect_timeout = std::chrono::seconds(30);
  settings.init = MakeDefaultAuthHandler(std::make_shared<PasswordAuthProvider>("alice", "secret"),
                                         "beer", /*tls=*/false);
  auto client = DialMemdClient(peer.Address(), settings);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  (*client)->Close();
  std::lock_guard lock(mu);
  // Exactly one auth, with PLAIN: the listing failure is not a timeout, so AuthenticateMemd falls
  // back instead of failing.
  EXPECT_EQ(mechanisms, std::vector<std::string>{"PLAIN"});
}

TEST_F(BootstrapClusterTest, NoCredentialsSendsNoAuthenticationButSelects) {
  StartCluster();
  // Empty user and password make AuthenticateMemd send nothing, as the empty SASL logs below
  // confirm.
  auto client = DialMemdClient(Address(), Settings("", "", "beer"));
  // The selection is still sent; a cluster refuses it on a connection that has not logged in.
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrAccessError())) << client.error().Message();
  EXPECT_TRUE(Requests("SASL_LIST_MECHS").empty());
  EXPECT_TRUE(Requests("SASL_AUTH").empty());
  EXPECT_EQ(Requests("SELECT_BUCKET").size(), 1u);
}

}  // namespace
}  // namespace nvkitcore
