#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cluster/cluster_config.h"
#include "testing/cluster/model.h"
#include "testing/cluster/rest_state.h"
#include "testing/cluster/tls_material.h"

namespace testcluster {

class KvServer;
class QueryServer;
class RestServer;

// TestCluster: a running emulated cluster for integration tests, benchmarks and the
// nv-testcluster program. Starts, for every node, the management REST listener (HTTP and
// HTTPS), the views, index and full-text listeners, the KV service (plain and TLS) and the query
// service of the services the node runs, each on the node's 127.0.0.x address and on the port its
// spec gives (0: a free one, written back into the model). Owns every server, the Cluster model,
// the RestState and the TLS material; the destructor (or Stop) stops every server and joins
// their threads. Start/Stop from one controlling thread; the model and the state may be read
// and changed from any thread while it runs.
class TestCluster {
 public:
  static std::unique_ptr<TestCluster> Start(TestClusterOptions options, std::string* error);
  // A configuration in the format of the emulator's README, as JSON or as a file.
  static std::unique_ptr<TestCluster> StartFromJson(const nlohmann::json& config,
                                                    std::string* error);
  static std::unique_ptr<TestCluster> StartFromFile(const std::string& path, std::string* error);
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  void Stop();

  // The model (documents, buckets, faults, request log) and the HTTP side's state and faults.
  const std::shared_ptr<Cluster>& cluster() const { return cluster_; }
  RestState& rest() const { return *state_; }

  int NodeCount() const { return cluster_->NodeCount(); }
  // A node with the ports it listens on.
  NodeSpec Node(int index) const { return cluster_->Node(index); }
  // "http://127.0.0.x:port" or "https://..." of a node's management service.
  std::string RestUrl(int node = 0, bool tls = false) const;
  // "norvelle://127.0.0.x:port" or "norvelles://..." of a node's KV service.
  std::string KvUrl(int node = 0, bool tls = false) const;
  // The CA certificate (PEM file) that signed every node certificate; empty without TLS.
  std::string CaFile() const;
  // {"nodes":[{"host", "rest", "rest_tls", "kv", "kv_tls", "views", "views_tls", "index",
  //  "index_tls", "fts", "fts_tls", "query", "query_tls"}, ...], "ca_file"}; 0 = not listening.
  nlohmann::json PortsJson() const;
  // Data-service connections accepted so far, every node and listener together.
  uint64_t AcceptedKvConnections() const;

 private:
  TestCluster() = default;
  bool StartServers(const TestClusterOptions& options, std::string* error);

  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<RestState> state_;
  std::unique_ptr<TlsMaterial> tls_;
  std::vector<std::unique_ptr<RestServer>> rest_;
  std::vector<std::unique_ptr<KvServer>> kv_;
  std::vector<std::unique_ptr<QueryServer>> query_;
};

}  // namespace testcluster
