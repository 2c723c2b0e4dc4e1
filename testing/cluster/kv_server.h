// The KV (data) service of one emulated node: the binary protocol with the
// cluster's extensions, plain or TLS, over the shared Cluster model.
//
// What it answers: HELLO (the features of ClusterSpec::hello_features), the
// error map, SASL (list mechanisms, PLAIN, SCRAM-SHA1/256/512 with status 0x21
// for "continue"), bucket selection, the cluster configuration (with "$HOST"
// for this node), NOOP, GET, SET, ADD, REPLACE, DELETE, SET_WITH_META,
// DEL_WITH_META (not-my-vbucket answers carry the current configuration),
// STAT ("vbucket-details" and the general group), GET_ALL_VB_SEQNOS, and the
// change stream (open, controls, stream requests with rollback, snapshot
// markers, mutations, deletions, expirations, stream end, failover logs,
// no-ops, buffer acknowledgements). Responses carry server durations (magic
// 0x18) when HELLO negotiated them. FaultSpec switches apply per request.
//
// Threads: one accept thread; per connection one reader thread that handles
// requests in order, plus a producer thread once the connection opens a change
// stream, plus a sender thread once answers are delayed. Start/Stop from one
// controlling thread; Stop joins everything. The server does not write its
// port into the model: the caller does (Cluster::SetNodePort).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/cluster/model.h"

namespace testcluster {

class KvConnection;

struct KvTlsOptions {
  bool enabled = false;
  SSL_CTX* ctx = nullptr;  // used when set (the server takes a reference)
  std::string cert_file;   // else built from these PEM files
  std::string key_file;
};

class KvServer {
 public:
  KvServer(std::shared_ptr<Cluster> cluster, int node, KvTlsOptions tls = {});
  ~KvServer();
  KvServer(const KvServer&) = delete;
  KvServer& operator=(const KvServer&) = delete;

  // Listens on the node's host and port (0 = an ephemeral port). False with
  // the reason in *error when it cannot.
  bool Start(uint16_t port, std::string* error = nullptr);
  // Closes the listener and every connection; joins all threads. Idempotent.
  void Stop();
  uint16_t Port() const { return port_; }
  int Node() const { return node_; }
  bool IsTls() const { return ctx_ != nullptr; }
  // Connections accepted so far (closed ones included).
  uint64_t AcceptedConnections() const { return accepted_.load(); }
  // Accepted connections closed at once for want of a thread to serve them.
  uint64_t RefusedConnections() const { return refused_.load(); }

 private:
  void AcceptLoop();
  void Reap(bool all);

  std::shared_ptr<Cluster> cluster_;
  int node_;
  KvTlsOptions tls_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};
  std::thread accept_thread_;
  std::mutex conns_mu_;
  std::list<std::shared_ptr<KvConnection>> conns_;
};

}  // namespace testcluster
