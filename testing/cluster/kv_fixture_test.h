// Shared set-up of the KV service tests: a cluster with one KvServer per KV
// node on ephemeral ports, and logged-in test clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/cluster/kv_server.h"
#include "testing/cluster/kv_test_client.h"
#include "testing/cluster/model.h"

namespace testcluster {

// Builds the cluster layout the KV tests share, then serves it. BasicSpec gives node i the
// loopback host 127.0.0.(i+1) and one bucket "b" with a bucket password, plus an "admin" user.
// KvFixture::Boot turns a spec into a Cluster and starts one KvServer per node on an ephemeral
// port. It then records each chosen port in the model under the KV or KV-TLS kind. Boot must run
// before Connect or Login, which index servers_ by node. Login runs the usual opening exchange and
// checks that the login and the bucket selection answer 0. TearDown stops every server that was
// started.
inline ClusterSpec BasicSpec(int nodes = 1, int partitions = 16) {
  ClusterSpec spec;
  spec.nodes.resize(nodes);
  for (int i = 0; i < nodes; ++i) {
    spec.nodes[i].host = "127.0.0." + std::to_string(i + 1);
    spec.nodes[i].rest_port = 8091;
  }
  BucketSpec b;
  b.name = "b";
  b.num_partitions = partitions;
  b.password = "bpw";
  spec.buckets.push_back(b);
  spec.users.push_back({"admin", "secret", {}});
  spec.scram_iterations = 64;
  return spec;
}

class KvFixture : public ::testing::Test {
 protected:
  void Boot(ClusterSpec spec, KvTlsOptions tls = {}) {
    cluster_ = Cluster::Create(std::move(spec));
    ASSERT_TRUE(cluster_);
    for (int i = 0; i < cluster_->NodeCount(); ++i) {
      auto s = std::make_unique<KvServer>(cluster_, i, tls);
      std::string why;
      ASSERT_TRUE(s->Start(0, &why)) << why;
      cluster_->SetNodePort(i, tls.enabled ? PortKind::kKvTls : PortKind::kKv, s->Port());
      servers_.push_back(std::move(s));
    }
  }

  void TearDown() override {
    for (auto& s : servers_) s->Stop();
  }

  std::unique_ptr<testclient::Client> Connect(int node = 0, SSL_CTX* tls = nullptr) {
    auto c = std::make_unique<testclient::Client>();
    EXPECT_TRUE(c->Connect(cluster_->Node(node).host, servers_[node]->Port(), tls));
    return c;
  }

  // HELLO (select bucket, error map, mutation tokens), PLAIN, bucket selection.
  std::unique_ptr<testclient::Client> Login(int node = 0, std::vector<uint16_t> features = {
                                                              0x02, 0x06, 0x08, 0x07, 0x04}) {
    auto c = Connect(node);
    c->Hello(features);
    EXPECT_EQ(c->Plain("admin", "secret"), 0);
    EXPECT_EQ(c->Select("b"), 0);
    return c;
  }

  std::shared_ptr<Cluster> cluster_;
  std::vector<std::unique_ptr<KvServer>> servers_;
};

inline std::string SetExtras(uint32_t flags, uint32_t expiry) {
  std::string e;
  testclient::Be(e, flags, 4);
  testclient::Be(e, expiry, 4);
  return e;
}

}  // namespace testcluster
