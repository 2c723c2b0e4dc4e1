/*
 * Builds and runs an emulated cluster. Start creates the Cluster model from the spec, fills the
 * shared RestState with faults and preloaded definitions, preloads bucket documents, then
 * StartServers opens the listeners node by node. Each listener binds the spec's port and writes
 * the bound port back into the model, so URLs, PortsJson and served configurations read real ports
 * afterwards. StartFromFile and StartFromJson only parse their input and end in Start.
 */
#include "testing/cluster/test_cluster.h"

#include <fstream>
#include <sstream>

#include "testing/cluster/kv_server.h"
#include "testing/cluster/query_server.h"
#include "testing/cluster/rest_server.h"

namespace testcluster {
namespace {

// Copies only the keys that are present with the right type (boolean or integer) into the atomic
// fields; a missing or mistyped key leaves the current value.
void ApplyRestFaults(const nlohmann::json& j, RestFaults& f) {
  auto flag = [&](const char* key, std::atomic<bool>& field) {
    if (j.contains(key) && j[key].is_boolean()) field = j[key].get<bool>();
  };
  auto number = [&](const char* key, std::atomic<int>& field) {
    if (j.contains(key) && j[key].is_number_integer()) field = j[key].get<int>();
  };
  flag("refuse_auth", f.refuse_auth);
  flag("forbid_buckets", f.forbid_buckets);
  number("delay_ms", f.delay_ms);
  flag("hang", f.hang);
  number("warmup_reads", f.warmup_reads);
  number("stream_max_configs", f.stream_max_configs);
  flag("hide_terse_stream", f.hide_terse_stream);
  flag("hide_bucket_stream", f.hide_bucket_stream);
  number("query_error_code", f.query_error_code);
  number("query_http_status", f.query_http_status);
}

}  // namespace

std::unique_ptr<TestCluster> TestCluster::Start(TestClusterOptions options, std::string* error) {
  std::unique_ptr<TestCluster> tc(new TestCluster());
  std::string why;
  tc->cluster_ = Cluster::Create(options.spec, &why);
  if (!tc->cluster_) {
    *error = "invalid cluster: " + why;
    return nullptr;
  }
  // The state is shared with every REST and query server, so faults and definitions set here are
  // what they see from the first request.
  tc->state_ = std::make_shared<RestState>();
  tc->state_->faults.created_bucket_partitions = options.created_bucket_partitions;
  ApplyRestFaults(options.rest_faults, tc->state_->faults);
  for (const auto& [bucket, docs] : options.documents) {
    auto b = tc->cluster_->FindBucket(bucket);
    // A document set naming a bucket absent from the spec stops the start before any server runs.
    if (!b) {
      *error = "documents for unknown bucket " + bucket;
      return nullptr;
    }
    b->Preload(docs);
  }
  for (const auto& [bucket, ddocs] : options.design_docs) {
    for (const auto& [id, body] : ddocs) tc->state_->PutDesignDoc(bucket, id, body.dump());
  }
  for (const auto& [bucket, defs] : options.indexes) {
    for (const auto& d : defs) tc->state_->AddIndexDefinition(bucket, d);
  }
  for (const auto& [name, def] : options.fts_indexes)
    tc->state_->PutFullTextIndex(name, def.dump());
  if (!tc->StartServers(options, error)) return nullptr;  // the destructor stops what started
  return tc;
}

std::unique_ptr<TestCluster> TestCluster::StartFromJson(const nlohmann::json& config,
                                                        std::string* error) {
  TestClusterOptions options;
  // ParseClusterConfig fills error on failure, and Start is not reached.
  if (!ParseClusterConfig(config, &options, error)) return nullptr;
  return Start(std::move(options), error);
}

std::unique_ptr<TestCluster> TestCluster::StartFromFile(const std::string& path,
                                                        std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing,
  // which the next check catches.
  nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded()) {
    *error = path + " is not valid JSON";
    return nullptr;
  }
  return StartFromJson(config, error);
}

// Returns false at the first listener that fails. Servers already started stay in the vectors, so
// the destructor stops them.
bool TestCluster::StartServers(const TestClusterOptions& options, std::string* error) {
  const int nodes = cluster_->NodeCount();
  if (options.tls) {
    std::vector<std::string> hosts;
    for (int i = 0; i < nodes; ++i) hosts.push_back(cluster_->Node(i).host);
    // One certificate and key per node host, all signed by one generated CA; on failure Generate
    // has already set error.
    tls_ = TlsMaterial::Generate(hosts, error, options.tls_dir);
    if (!tls_) return false;
  }
  for (int i = 0; i < nodes; ++i) {
    if (!tls_) {
      // Nothing listens there, so no configuration may advertise these ports.
      for (PortKind k : {PortKind::kRestTls, PortKind::kKvTls, PortKind::kViewsTls,
                         PortKind::kIndexTls, PortKind::kFtsTls, PortKind::kQueryTls}) {
        cluster_->SetNodePort(i, k, 0);
      }
    }
    // n is a copy taken after the TLS ports were zeroed. Its port fields hold the requested ports
    // (0 for any free port), while bound ports reach the model only through SetNodePort.
    const NodeSpec n = cluster_->Node(i);
    const std::string cert = tls_ ? tls_->cert_file(n.host) : "";
    const std::string key = tls_ ? tls_->key_file(n.host) : "";
    // Starts one REST listener: the TLS variant gets the node's certificate and key, the plain one
    // empty paths. A server that fails to start is dropped rather than kept.
    auto start_rest = [&](RestService service, bool tls, uint16_t port, PortKind kind) {
      auto server = std::make_unique<RestServer>(cluster_, state_, i, service, tls ? cert : "",
                                                 tls ? key : "");
      if (!server->Start(port, error)) return false;
      cluster_->SetNodePort(i, kind, static_cast<uint16_t>(server->port()));
      rest_.push_back(std::move(server));
      return true;
    };
    // Management runs on every node; views, index and full-text run only where the node spec
    // enables them, each with a plain and a TLS port.
    struct {
      bool runs;
      RestService service;
      uint16_t port, tls_port;
      PortKind kind, tls_kind;
    } services[] = {
        {true, RestService::kMgmt, n.rest_port, n.rest_tls_port, PortKind::kRest,
         PortKind::kRestTls},
        {n.views, RestService::kViews, n.views_port, n.views_tls_port, PortKind::kViews,
         PortKind::kViewsTls},
        {n.index, RestService::kIndex, n.index_port, n.index_tls_port, PortKind::kIndex,
         PortKind::kIndexTls},
        {n.fts, RestService::kFts, n.fts_port, n.fts_tls_port, PortKind::kFts, PortKind::kFtsTls},
    };
    for (const auto& s : services) {
      if (!s.runs) continue;
      if (!start_rest(s.service, false, s.port, s.kind)) return false;
      // A service's TLS listener starts right after its plain one, and only when TLS material
      // exists.
      if (tls_ && !start_rest(s.service, true, s.tls_port, s.tls_kind)) return false;
    }
    if (n.kv) {
      auto plain = std::make_unique<KvServer>(cluster_, i);
      if (!plain->Start(n.kv_port, error)) return false;
      // Writing the bound port back turns a requested 0 into the real port before the TLS listener
      // or any later node starts.
      cluster_->SetNodePort(i, PortKind::kKv, plain->Port());
      kv_.push_back(std::move(plain));
      if (tls_) {
        KvTlsOptions opts;
        opts.enabled = true;
        opts.cert_file = cert;
        opts.key_file = key;
        auto secure = std::make_unique<KvServer>(cluster_, i, opts);
        if (!secure->Start(n.kv_tls_port, error)) return false;
        cluster_->SetNodePort(i, PortKind::kKvTls, secure->Port());
        kv_.push_back(std::move(secure));
      }
    }
    if (n.query) {
      auto plain = std::make_unique<QueryServer>(cluster_, state_, i);
      if (!plain->Start(n.query_port, error)) return false;
      cluster_->SetNodePort(i, PortKind::kQuery, static_cast<uint16_t>(plain->port()));
      query_.push_back(std::move(plain));
      if (tls_) {
        auto secure = std::make_unique<QueryServer>(cluster_, state_, i, cert, key);
        if (!secure->Start(n.query_tls_port, error)) return false;
        cluster_->SetNodePort(i, PortKind::kQueryTls, static_cast<uint16_t>(secure->port()));
        query_.push_back(std::move(secure));
      }
    }
  }
  return true;
}

// Stop runs in the body, before members are destroyed in reverse order (query_, kv_, rest_, then
// tls_, state_, cluster_). So no server thread outlives the files or state it reads.
TestCluster::~TestCluster() { Stop(); }

void TestCluster::Stop() {
  // Stop each server fully (threads joined) before anything it uses goes away.
  for (auto& s : kv_) s->Stop();
  for (auto& s : query_) s->Stop();
  for (auto& s : rest_) s->Stop();
}

std::string TestCluster::RestUrl(int node, bool tls) const {
  // Reads the model after start, so the port is the bound one; the TLS port is 0 when the cluster
  // runs without TLS.
  NodeSpec n = cluster_->Node(node);
  return (tls ? "https://" : "http://") + n.host + ":" +
         std::to_string(tls ? n.rest_tls_port : n.rest_port);
}

std::string TestCluster::KvUrl(int node, bool tls) const {
  NodeSpec n = cluster_->Node(node);
  return (tls ? "norvelles://" : "norvelle://") + n.host + ":" +
         std::to_string(tls ? n.kv_tls_port : n.kv_port);
}

std::string TestCluster::CaFile() const { return tls_ ? tls_->ca_file() : std::string(); }

// Sums over every KV server, plain and TLS listeners of all nodes alike.
uint64_t TestCluster::AcceptedKvConnections() const {
  uint64_t n = 0;
  for (const auto& kv : kv_) n += kv->AcceptedConnections();
  return n;
}

nlohmann::json TestCluster::PortsJson() const {
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < cluster_->NodeCount(); ++i) {
    NodeSpec n = cluster_->Node(i);
    // Management ports are always listed; every other service's ports are 0 on nodes that do not
    // run it, whatever the model holds.
    nodes.push_back({{"host", n.host},
                     {"version", n.version},
                     {"rest", n.rest_port},
                     {"rest_tls", n.rest_tls_port},
                     {"kv", n.kv ? n.kv_port : 0},
                     {"kv_tls", n.kv ? n.kv_tls_port : 0},
                     {"views", n.views ? n.views_port : 0},
                     {"views_tls", n.views ? n.views_tls_port : 0},
                     {"index", n.index ? n.index_port : 0},
                     {"index_tls", n.index ? n.index_tls_port : 0},
                     {"fts", n.fts ? n.fts_port : 0},
                     {"fts_tls", n.fts ? n.fts_tls_port : 0},
                     {"query", n.query ? n.query_port : 0},
                     {"query_tls", n.query ? n.query_tls_port : 0}});
  }
  return {{"nodes", nodes}, {"ca_file", CaFile()}};
}

}  // namespace testcluster
