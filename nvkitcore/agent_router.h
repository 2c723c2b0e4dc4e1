#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <opentracing/tracer.h>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/memd_request.h"
#include "nvkitcore/route_config.h"
#include "nvkitcore/route_data.h"

namespace nvkitcore {

// AgentRouter holds an agent's routing table (the current RouteData with its per-server
// pipelines) and puts each request on the pipeline of the server that owns it. It installs
// newer configurations: the new table's pipelines take over the old one's, and the
// requests still queued under the old table move to the new one in the order they were
// first dispatched. The agent's Close empties it; from then on routing fails with
// ErrShutdown().
//
// Owned by the agent. Routing, dispatch and re-queueing from any thread without a lock;
// ApplyConfig (the agent's bootstrap and applier threads) and Clear (the agent's Close)
// are serialised by the configuration lock.
class AgentRouter {
 public:
  struct Settings {
    int pool_size = 1;   // connections per server
    int queue_size = 0;  // bound of each server's queue
    std::shared_ptr<opentracing::Tracer> tracer;
  };

  // `dial` opens a ready connection to a server for its pipeline clients.
  AgentRouter(Settings settings, MemdGetClientForAddressFn dial);
  AgentRouter(const AgentRouter&) = delete;
  AgentRouter& operator=(const AgentRouter&) = delete;

  // The pipeline for the request; may write the request's vbucket (a request with a key).
  backup::utils::Result<std::shared_ptr<MemdPipeline>> RouteRequest(
      const std::shared_ptr<MemdQRequest>& request) const;
  // Queues a new request within the queue bound: ErrOverload() when the queue is full.
  backup::utils::Error DispatchDirect(const std::shared_ptr<MemdQRequest>& request);
  // Queues a request again (retry or configuration change), without a queue bound; a
  // failure runs the request's callback with the error.
  void RequeueDirect(const std::shared_ptr<MemdQRequest>& request);

  // Installs a route configuration unless it has another partition count than the one
  // learned at bootstrap, is not newer, or the router was emptied.
  void ApplyConfig(const std::shared_ptr<const RouteConfig>& config);
  // Empties the holder; returns the table it held.
  std::shared_ptr<const RouteData> Clear();

  std::shared_ptr<const RouteData> Current() const { return routing_.Get(); }
  RouteDataPtr& Holder() { return routing_; }
  // The partition count of the first configuration (0 for ketama buckets).
  int NumVbuckets() const { return num_vbuckets_.load(); }
  void SetNumVbuckets(int n) { num_vbuckets_.store(n); }

 private:
  std::shared_ptr<RouteData> NewRouteData(const std::shared_ptr<const RouteConfig>& config);

  const Settings settings_;
  const MemdGetClientForAddressFn dial_;
  std::mutex config_lock_;
  RouteDataPtr routing_;
  std::atomic<int> num_vbuckets_{0};
};

}  // namespace nvkitcore
