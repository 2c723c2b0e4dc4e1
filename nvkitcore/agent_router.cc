/*
 * Routes each request to the pipeline of the server that owns it, using the RouteData snapshot
 * held in `routing_`, and installs new configurations. RouteRequest turns the request into a
 * server index by one of three means: a direct choice, the vbucket map, or the ketama continuum.
 * DispatchDirect and RequeueDirect call it in a loop for as long as the chosen pipeline reports it
 * was closed. Under config_lock_, ApplyConfig checks the partition count and the revision, then
 * builds a new RouteData with a fresh MemdClientMux and swaps it in. The new mux then takes over
 * the old one, and the requests drained from the old mux are requeued in first-dispatch order.
 * Clear empties the holder under the same lock, so no configuration is installed after it.
 */
#include "nvkitcore/agent_router.h"

#include <algorithm>
#include <vector>

#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

void StartCommandTrace(const std::shared_ptr<opentracing::Tracer>& tracer, MemdQRequest& request) {
  // The root never changes once the request is dispatched: without one (tracing off)
  // there is nothing to start and no lock to take.
  if (!request.trace.root || !tracer) return;
  // The same lock is held when a configuration change stops the trace of a request it moves, so
  // the start and the stop never overlap.
  std::lock_guard lock(request.processing_lock);
  StartCmdTrace(tracer, request.trace, GetCommandName(request.packet.opcode),
                request.retry_count.load());
}

}  // namespace

AgentRouter::AgentRouter(Settings settings, MemdGetClientForAddressFn dial)
    : settings_(std::move(settings)), dial_(std::move(dial)) {}

Result<std::shared_ptr<MemdPipeline>> AgentRouter::RouteRequest(
    const std::shared_ptr<MemdQRequest>& request) const {
  // A snapshot: if a configuration change swaps the table meanwhile, the old table's pipeline
  // reports closed and the callers route again.
  std::shared_ptr<const RouteData> routing = routing_.Get();
  if (!routing || !routing->client_mux) return ErrShutdown();

  // A bucket that is neither vbucket nor ketama sends non-direct requests to server 0.
  int server = 0;
  const int replica = request->replica_idx;
  if (replica < 0) {
    // A server chosen directly: -1 is server 0, -2 server 1, ...
    server = -replica - 1;
  } else if (routing->bkt_type == BucketType::kVbucket) {
    if (!routing->vb_map) return ErrInvalidVBucket();
    // A key always overrides any vbucket the caller preset (999 becomes the key's partition). A
    // keyless request keeps its own vbucket.
    if (request->has_key)
      request->packet.vbucket = routing->vb_map->VbucketByKey(request->packet.key);
    // Fails for a vbucket beyond the map (partition 4 of 4) or a replica beyond a partition's row,
    // leaving the request unqueued.
    if (Error err = routing->vb_map->NodeByVbucket(request->packet.vbucket,
                                                   static_cast<std::uint32_t>(replica), &server)) {
      return err;
    }
  } else if (routing->bkt_type == BucketType::kKetama) {
    // A ketama bucket has no replicas, so only replica 0 is accepted.
    if (replica > 0) return ErrInvalidReplica();
    if (request->packet.key.empty()) return ErrCliInternalError();
    if (!routing->ketama_map) return ErrCliInternalError();
    std::uint32_t index = 0;
    if (Error err = routing->ketama_map->NodeByKey(request->packet.key, &index)) return err;
    server = static_cast<int>(index);
  }
  // An index no server has (-1 in the map, or beyond the list) parks the request on the dead
  // pipeline until a later configuration moves it.
  return routing->client_mux->GetPipeline(server);
}

// The loop ends once routing fails or a pipeline answers with anything but "closed"; each pass
// reads the table afresh.
Error AgentRouter::DispatchDirect(const std::shared_ptr<MemdQRequest>& request) {
  StartCommandTrace(settings_.tracer, *request);
  for (;;) {
    auto pipeline = RouteRequest(request);
    if (!pipeline.ok()) return pipeline.error();
    Error err = (*pipeline)->SendRequest(request);
    // A configuration change closed the pipeline between routing and queueing; the new
    // table is already in place.
    if (err.Is(ErrPipelineClosed())) continue;
    if (err.Is(ErrPipelineFull())) return ErrOverload();
    return err;
  }
}

// Unlike DispatchDirect, this has no queue bound and no return value. Any failure, including
// ErrShutdown once the router is emptied, is handed to the request's callback with no response.
void AgentRouter::RequeueDirect(const std::shared_ptr<MemdQRequest>& request) {
  StartCommandTrace(settings_.tracer, *request);
  Error err;
  for (;;) {
    auto pipeline = RouteRequest(request);
    if (!pipeline.ok()) {
      err = pipeline.error();
      break;
    }
    err = (*pipeline)->RequeueRequest(request);
    if (err.Is(ErrPipelineClosed())) continue;
    break;
  }
  if (!err) return;
  LogErrorf("Reschedule failed, failing request ({})", err.Message());
  request->TryCallback(nullptr, err);
}

// Copies the configuration's routing fields and keeps the configuration itself in `source`. The
// new mux is only started or handed the old one's state by ApplyConfig.
std::shared_ptr<RouteData> AgentRouter::NewRouteData(
    const std::shared_ptr<const RouteConfig>& config) {
  auto data = std::make_shared<RouteData>();
  data->rev_id = config->rev_id;
  data->uuid = config->uuid;
  data->bkt_type = config->bkt_type;
  data->norvapi_ep_list = config->norvapi_ep_list;
  data->mgmt_ep_list = config->mgmt_ep_list;
  data->zql_ep_list = config->zql_ep_list;
  data->fts_ep_list = config->fts_ep_list;
  data->vb_map = config->vb_map;
  data->ketama_map = config->ketama_map;
  data->source = config;
  data->client_mux = std::make_shared<MemdClientMux>(config->kv_server_list, settings_.pool_size,
                                                     settings_.queue_size, dial_);
  return data;
}

void AgentRouter::ApplyConfig(const std::shared_ptr<const RouteConfig>& config) {
  // Checked before the lock. Configurations without a vbucket map (ketama) skip it. Example:
  // bootstrapped with 1024 partitions, a configuration with 512 is ignored whatever its revision.
  if (config->vb_map && static_cast<int>(config->vb_map->NumVbuckets()) != num_vbuckets_.load()) {
    LogErrorf("Received a configuration with a different number of vbuckets.  Ignoring.");
    return;
  }
  std::lock_guard lock(config_lock_);
  std::shared_ptr<const RouteData> current = routing_.Get();
  if (!current) return;  // closed
  // The revision decides before anything is built: a rebalance brings one copy of the same
  // configuration with every not-my-vbucket answer.
  switch (CompareRevision(config->rev_id, current->rev_id)) {
    // An unversioned configuration is installed just like a newer one.
    case RevisionOrder::kUnversioned:
      LogDebugf("Unversioned configuration data, ");
      break;
    case RevisionOrder::kIdentical:
      LogDebugf("Ignoring configuration with identical revision number");
      return;
    case RevisionOrder::kOlder:
      LogDebugf("Ignoring new configuration as it has an older revision id");
      return;
    case RevisionOrder::kNewer:
      break;
  }
  std::shared_ptr<RouteData> next = NewRouteData(config);
  // Only replaces the table if the holder still holds `current`; the holder is reachable through
  // Holder() without config_lock_.
  if (!routing_.Update(current, next)) {
    LogErrorf("Someone preempted the config update, skipping update");
    return;
  }
  LogDebugf("Switching routing data (update)...");
  if (LoggerInstalled()) LogDebugf("New Routing Data:\n{}", next->DebugString());

  // A table without a mux, such as a bootstrap placeholder, has nothing to hand over, so the new
  // mux starts fresh.
  if (!current->client_mux) {
    next->client_mux->Start();
    return;
  }
  // The takeover comes before the drain, so the old mux's queued requests are collected only once
  // the new mux is installed and has taken over.
  next->client_mux->Takeover(*current->client_mux);
  std::vector<std::shared_ptr<MemdQRequest>> moved;
  current->client_mux->Drain(
      [&moved](const std::shared_ptr<MemdQRequest>& request) { moved.push_back(request); });
  // Requests keep the order in which they were first dispatched.
  std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) {
    return a->dispatch_time < b->dispatch_time;
  });
  for (const auto& request : moved) {
    {
      std::lock_guard req_lock(request->processing_lock);
      // The trace started for the old dispatch ends here; RequeueDirect starts a new one.
      StopCmdTrace(request->trace);
    }
    RequeueDirect(request);
  }
}

std::shared_ptr<const RouteData> AgentRouter::Clear() {
  // Taking the configuration lock keeps an ApplyConfig in progress from installing a table after
  // the holder is emptied.
  std::lock_guard lock(config_lock_);
  return routing_.Clear();
}

}  // namespace nvkitcore
