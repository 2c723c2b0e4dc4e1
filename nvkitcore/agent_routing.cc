// Configuration changes, request routing and dispatch of the agent.

#include <algorithm>

#include "nvkitcore/agent_core.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

// Takes the request's processing lock every time, whether or not tracing is on. ApplyConfig holds
// the same lock while stopping a moved request's trace.
void StartCommandTrace(const std::shared_ptr<opentracing::Tracer>& tracer, MemdQRequest& request) {
  std::lock_guard lock(request.processing_lock);
  StartCmdTrace(tracer, request.trace, GetCommandName(request.packet.opcode),
                request.retry_count.load());
}

}  // namespace

Result<std::shared_ptr<MemdPipeline>> AgentCore::RouteRequest(
    const std::shared_ptr<MemdQRequest>& request) const {
  // A snapshot of the agent's table; a null table (agent closed) or one without a mux refuses
  // routing with ErrShutdown.
  std::shared_ptr<const RouteData> routing = routing_info_.Get();
  if (!routing || !routing->client_mux) return ErrShutdown();

  int server = 0;
  const int replica = request->replica_idx;
  if (replica < 0) {
    // A server chosen directly: -1 is server 0, -2 server 1, ...
    server = -replica - 1;
  } else if (routing->bkt_type == BucketType::kVbucket) {
    if (!routing->vb_map) return ErrInvalidVBucket();
    // The key overrides any preset vbucket; keyless requests use the vbucket the caller set.
    if (request->has_key)
      request->packet.vbucket = routing->vb_map->VbucketByKey(request->packet.key);
    if (Error err = routing->vb_map->NodeByVbucket(request->packet.vbucket,
                                                   static_cast<std::uint32_t>(replica), &server)) {
      return err;
    }
  } else if (routing->bkt_type == BucketType::kKetama) {
    // Replicas are refused for ketama buckets, and a missing key or continuum is an internal
    // error.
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

Result<std::shared_ptr<PendingOp>> AgentCore::DispatchOp(
    const std::shared_ptr<MemdQRequest>& request) {
  // Marking the agent as owner lets HandleOpRoutingResp retry not-my-vbucket and auto-retry
  // answers. The dispatch time starts the error map's retry budget and orders requests moved by a
  // configuration change.
  request->owner = weak_from_this();
  request->dispatch_time = std::chrono::steady_clock::now();
  // On failure nothing is queued and the request's callback never runs; the caller gets the error,
  // for example ErrOverload on a full queue.
  if (Error err = DispatchDirect(request)) return err;
  // The queued request itself is returned as the pending operation.
  return std::shared_ptr<PendingOp>(request);
}

Error AgentCore::DispatchDirect(const std::shared_ptr<MemdQRequest>& request) {
  StartCommandTrace(tracer_, *request);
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

// Used for retries and moved requests: no queue bound applies. A failure, such as ErrShutdown
// after Close, runs the callback with no response instead of returning.
void AgentCore::RequeueDirect(const std::shared_ptr<MemdQRequest>& request) {
  StartCommandTrace(tracer_, *request);
  Error err;
  for (;;) {
    auto pipeline = RouteRequest(request);
    if (!pipeline.ok()) {
      err = pipeline.error();
      break;
    }
    err = (*pipeline)->RequeueRequest(request);
    // Only a pipeline closed by a configuration change leads to routing again.
    if (err.Is(ErrPipelineClosed())) continue;
    break;
  }
  if (!err) return;
  LogErrorf("Reschedule failed, failing request ({})", err.Message());
  request->TryCallback(nullptr, err);
}

std::shared_ptr<RouteData> AgentCore::NewRouteData(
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
  // Kept so UpdateConfigNow can pass the installed configuration through ApplyConfig again.
  data->source = config;
  // The dial function holds only a weak reference, so the mux does not keep the agent alive. Once
  // the agent is gone, dialling fails with ErrShutdown.
  std::weak_ptr<AgentCore> weak = weak_from_this();
  data->client_mux = std::make_shared<MemdClientMux>(
      config->kv_server_list, static_cast<int>(kv_pool_size_), static_cast<int>(max_queue_size_),
      [weak](const std::string& address) -> Result<std::shared_ptr<MemdClient>> {
        std::shared_ptr<AgentCore> agent = weak.lock();
        if (!agent) return ErrShutdown();
        return agent->SlowDialMemdClient(address);
      });
  return data;
}

void AgentCore::ApplyConfig(const std::shared_ptr<const RouteConfig>& config) {
  // Ketama configurations carry no vbucket map and skip this check. Otherwise the count must equal
  // the one recorded at bootstrap: 1024 against a new 512 is ignored.
  if (config->vb_map && static_cast<int>(config->vb_map->NumVbuckets()) != num_vbuckets_.load()) {
    LogErrorf("Received a configuration with a different number of vbuckets.  Ignoring.");
    return;
  }
  std::lock_guard lock(config_lock_);
  std::shared_ptr<const RouteData> current = routing_info_.Get();
  // After Close the holder is empty, so no configuration is installed.
  if (!current) return;  // closed
  // The revision decides before anything is built: a rebalance brings one copy of the same
  // configuration with every not-my-vbucket answer.
  switch (CompareRevision(config->rev_id, current->rev_id)) {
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
  // Built only after the revision has been accepted, so a repeated configuration creates no mux.
  std::shared_ptr<RouteData> next = NewRouteData(config);
  if (!routing_info_.Update(current, next)) {
    LogErrorf("Someone preempted the config update, skipping update");
    return;
  }
  LogDebugf("Switching routing data (update)...");
  if (LoggerInstalled()) LogDebugf("New Routing Data:\n{}", next->DebugString());

  // A table without a mux (the bootstrap placeholder) has no connections to hand over, so the new
  // mux is started fresh.
  if (!current->client_mux) {
    next->client_mux->Start();
    return;
  }
  // Takeover precedes the drain; the drained requests are then routed through the newly installed
  // table.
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
      // The trace of the old dispatch is stopped under the request's lock; RequeueDirect starts a
      // new one.
      StopCmdTrace(request->trace);
    }
    RequeueDirect(request);
  }
}

void AgentCore::UpdateConfigNow(const std::optional<CfgBucket>& config) {
  // With no configuration given, the installed table's own source is passed back through
  // ApplyConfig, which applies its revision rules to it. Nothing happens when no table or no
  // source is installed.
  if (!config) {
    std::shared_ptr<const RouteData> routing = routing_info_.Get();
    if (routing && routing->source) ApplyConfig(routing->source);
    return;
  }
  auto route =
      std::make_shared<const RouteConfig>(BuildRouteConfig(*config, HasTls(), NetworkType()));
  // A valid configuration is applied under the usual partition-count and revision rules.
  if (route->IsValid()) {
    ApplyConfig(route);
    return;
  }
  // An unusable configuration closes the agent; every pending operation completes as
  // closing specifies.
  if (Error err = Close()) {
    LogErrorf("Invalid config caused agent close failure ({})", err.Message());
  }
}

}  // namespace nvkitcore
