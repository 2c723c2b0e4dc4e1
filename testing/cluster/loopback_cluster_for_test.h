#pragma once
// The one fixture of every test that runs against an emulated cluster on loopback.
// Test code only.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/cluster/model.h"
#include "testing/cluster/test_cluster.h"

namespace testcluster {

// LoopbackClusterTest: owns at most one running TestCluster per test, started by the test
// (or by a derived fixture) from options that usually begin as LoopbackOptions(). At
// tear-down it stops the cluster and fails the test for every misrouted request the
// cluster recorded (a write for the wrong partition or node), whatever the test itself
// checked. Tests call everything from the test's own thread.
class LoopbackClusterTest : public ::testing::Test {
 protected:
  // `nodes` nodes on 127.0.0.1.., each running the data service, one "durabin" bucket
  // `bucket` with `partitions` partitions, no TLS, and a quick key derivation (sanitizer
  // builds would spend seconds per login on the default iteration count). Users are the
  // caller's to add.
  static TestClusterOptions LoopbackOptions(int nodes = 1, const std::string& bucket = "beer",
                                            int partitions = 16) {
    TestClusterOptions options;
    options.tls = false;
    options.spec.nodes.clear();
    for (int i = 0; i < nodes; ++i) {
      NodeSpec node;
      node.host = "127.0.0." + std::to_string(i + 1);
      options.spec.nodes.push_back(node);
    }
    if (!bucket.empty()) {
      BucketSpec b;
      b.name = bucket;
      b.num_partitions = partitions;
      options.spec.buckets.push_back(b);
    }
    options.spec.scram_iterations = 64;
    return options;
  }

  // Starts the cluster; a failure to start fails the test (check with ASSERT_NO_FATAL_FAILURE
  // or HasFatalFailure where later steps need it).
  void StartLoopback(TestClusterOptions options) {
    std::string error;
    cluster_ = TestCluster::Start(std::move(options), &error);
    ASSERT_TRUE(cluster_) << error;
  }

  void SetFaults(const std::function<void(FaultSpec&)>& change) {
    FaultSpec f = cluster_->cluster()->Faults();
    change(f);
    cluster_->cluster()->SetFaults(f);
  }

  std::shared_ptr<Bucket> FindBucket(const std::string& name = "beer") const {
    return cluster_->cluster()->FindBucket(name);
  }

  // How the live documents of `bucket` differ from `expected` (key, value, flags,
  // expiry, datatype), one line per difference; empty when they are the same.
  std::vector<std::string> Differences(const std::vector<Document>& expected,
                                       const std::string& bucket = "beer") const {
    std::shared_ptr<Bucket> b = FindBucket(bucket);
    if (!b) return {"no bucket " + bucket};
    std::vector<std::string> diff = b->Compare(expected);
    if (b->LiveCount() != expected.size()) {
      diff.push_back("live documents: " + std::to_string(b->LiveCount()));
    }
    return diff;
  }

  // KV logins the cluster accepted, from its request log.
  int AcceptedLogins() const {
    int logins = 0;
    for (const auto& r : cluster_->cluster()->RequestLog()) {
      logins += (r.op == "SASL_AUTH" || r.op == "SASL_STEP") && r.status == 0;
    }
    return logins;
  }

  void TearDown() override { StopLoopback(); }

  // Stops the cluster and checks its routing record; idempotent, for fixtures whose own
  // TearDown must stop it before removing what the cluster still uses.
  void StopLoopback() {
    if (!cluster_) return;
    std::shared_ptr<Cluster> model = cluster_->cluster();
    cluster_.reset();  // every server stopped: no request is still on its way
    for (const std::string& v : model->Violations()) ADD_FAILURE() << "routing violation: " << v;
  }

  std::unique_ptr<TestCluster> cluster_;
};

}  // namespace testcluster
