#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/utils/signal.h"
#include "nvkitcore/agent_config.h"
#include "nvkitcore/agent_response_handler.h"
#include "nvkitcore/agent_router.h"
#include "nvkitcore/bootstrap.h"
#include "nvkitcore/cfg_bucket.h"
#include "nvkitcore/config_applier.h"
#include "nvkitcore/config_poller.h"
#include "nvkitcore/kv_error_map.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_request.h"
#include "nvkitcore/retry_scheduler.h"
#include "nvkitcore/route_config.h"
#include "nvkitcore/route_data.h"
#include "nvkitcore/status_codes.h"
#include "nvkitcore/sync_client.h"
#include "nvkitcore/tls_config.h"
#include "nvkitcore/zombie_log.h"

namespace nvkitcore {

// The per-connection hook every new KV connection of an agent runs (authentication and
// bucket selection for the standard agents; the change-stream agents add their own steps).
using MemdInitFunc = std::function<backup::utils::Error(SyncClient& client, SyncDeadline deadline)>;

// The life of an agent: bootstrapping until it has its first routing table and its poller,
// running until Close starts, closing while Close stops its parts one after the other,
// closed afterwards.
enum class AgentState { kBootstrapping, kRunning, kClosing, kClosed };

// AgentCore is one agent to one bucket: it bootstraps, opens the agent's KV connections,
// and owns the parts that do the rest, each with its one job:
//   - the router: the routing table with its per-server pipelines, dispatch, and the
//     installation of configurations;
//   - the configuration poller (McfgPoller or HttpConfigPoller, chosen by the bootstrap);
//   - the configuration applier, the one thread that installs configurations found on
//     other threads;
//   - the retry scheduler, which holds requests sent again after a delay;
//   - the response handler, the routing hook of every answer;
//   - the orphaned-response log and its reporter, when asked for.
// Close stops polling, then applying, fails the pending retries, closes and drains the
// connections, and stops the reporter.
//
// Always owned by shared_ptr (the public Agent handle holds it); connections and requests
// refer to it weakly. Its parts' threads use it by address: Close joins them all, and the
// destructor closes an agent that was not closed.
//
// Threads: dispatching and routing from any thread without a lock; configurations are
// installed by the bootstrap thread or the applier only. Close from any thread but a
// connection's reader thread (an operation callback), since closing waits for the
// connections to wind down.
class AgentCore : public std::enable_shared_from_this<AgentCore> {
 public:
  using Duration = std::chrono::nanoseconds;
  using Clock = backup::utils::Clock;

  // Builds and bootstraps an agent from a normalised configuration (createAgent). `clock`
  // (the steady one when empty) times every deadline and wait of the agent.
  static backup::utils::Result<std::shared_ptr<AgentCore>> Create(
      const AgentConfig& config, MemdInitFunc init, std::shared_ptr<Clock> clock = nullptr);
  // Builds an agent without bootstrapping it (no routing table, no poller); for tests that
  // install route configurations themselves. The applier runs.
  static std::shared_ptr<AgentCore> NewUnbootstrapped(const AgentConfig& config, MemdInitFunc init,
                                                      std::shared_ptr<Clock> clock = nullptr);
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Shuts the agent down: stops polling and applying, fails the pending retries, closes the
  // connections and fails every queued request with ErrShutdown(). Returns the connections'
  // close result; ErrShutdown() when the agent was closed (or closing) already. Every
  // thread of the agent has ended when it returns, and no callback of a request of this
  // agent runs any more.
  backup::utils::Error Close();
  AgentState State() const;

  // Query-service endpoints of the current table; empty once closed.
  std::vector<std::string> ZqlEps() const;

  // --- Routing and dispatch (the router's) ---
  // Sets owner and first-dispatch time, then DispatchDirect; the request is the pending op.
  backup::utils::Result<std::shared_ptr<PendingOp>> DispatchOp(
      const std::shared_ptr<MemdQRequest>& request);
  backup::utils::Error DispatchDirect(const std::shared_ptr<MemdQRequest>& request) {
    return router_.DispatchDirect(request);
  }
  void RequeueDirect(const std::shared_ptr<MemdQRequest>& request) {
    router_.RequeueDirect(request);
  }
  backup::utils::Result<std::shared_ptr<MemdPipeline>> RouteRequest(
      const std::shared_ptr<MemdQRequest>& request) const {
    return router_.RouteRequest(request);
  }

  // --- Configurations ---
  // Installs a route configuration (bootstrap and applier threads only).
  void ApplyConfig(const std::shared_ptr<const RouteConfig>& config) {
    router_.ApplyConfig(config);
  }
  // Hands a bucket configuration (or none: re-apply the current one) to the applier; any
  // thread, never waits.
  void UpdateConfig(std::optional<CfgBucket> config);
  // Waits until the applier has handled everything handed to it so far (tests).
  void WaitApplierIdle();

  // --- Responses ---
  // The routing hook: true when the agent took the request back for sending again;
  // otherwise `err` is the operation's error. Connection reader threads.
  bool HandleOpRoutingResp(const std::shared_ptr<MemdQResponse>& response,
                           const std::shared_ptr<MemdQRequest>& request,
                           backup::utils::Error& err) {
    return responses_.HandleOpRoutingResp(response, request, err);
  }

  // --- Connections ---
  backup::utils::Result<std::shared_ptr<MemdClient>> DialMemdClient(const std::string& address);
  // DialMemdClient, but a server whose last dial failed less than the server wait time
  // ago is dialled only once that time is over (or not at all once the agent closes).
  backup::utils::Result<std::shared_ptr<MemdClient>> SlowDialMemdClient(const std::string& address);

  // --- State, for the agent's operations and tests ---
  const std::string& ClientId() const { return client_id_; }
  const std::string& Bucket() const { return bucket_; }
  std::shared_ptr<const RouteData> RoutingInfo() const { return router_.Current(); }
  RouteDataPtr& Routing() { return router_.Holder(); }
  KvErrorMapPtr& ErrorMap() { return kv_error_map_; }
  int NumVbuckets() const { return router_.NumVbuckets(); }
  void SetNumVbuckets(int n) { router_.SetNumVbuckets(n); }
  std::string NetworkType() const;
  const std::shared_ptr<opentracing::Tracer>& Tracer() const { return tracer_; }
  // False with the no-op tracer: its spans record nothing, so requests go untraced.
  bool TracingEnabled() const { return tracing_enabled_; }
  bool NoRootTraceSpans() const { return no_root_trace_spans_; }
  bool HasTls() const { return tls_config_.has_value(); }
  Duration NmvRetryDelay() const { return tuning_.nmv_retry_delay; }
  std::int64_t KvPoolSize() const { return tuning_.kv_pool_size; }
  std::int64_t MaxQueueSize() const { return tuning_.max_queue_size; }
  std::int64_t CompressionMinSize() const { return tuning_.compression_min_size; }
  double CompressionMinRatio() const { return tuning_.compression_min_ratio; }
  Duration ServerConnectTimeout() const { return tuning_.server_connect_timeout; }
  Duration ServerWaitTimeout() const { return tuning_.server_wait_timeout; }
  Duration McfgPollPeriod() const { return tuning_.mcfg_poll_period; }
  bool HasMcfgPoller() const;
  bool HasHttpPoller() const;
  // Number of delayed retries waiting for their timer (tests).
  std::size_t PendingRetries() const { return retries_.Pending(); }

  // Builds the route configuration of the first configuration and picks the network:
  // "default" when `source` is one of its KV servers or management endpoints, else
  // "external" when that one is usable, else "default".
  RouteConfig BuildFirstRouteConfig(const CfgBucket& config, const std::string& source);

 private:
  class ClientParent;

  // The sizes, ratios and times of an agent: the configuration's where it gives one above
  // zero, else the defaults.
  struct Tuning {
    static Tuning From(const AgentConfig& config);

    std::int64_t compression_min_size = kDefaultCompressionMinSize;
    double compression_min_ratio = kDefaultCompressionMinRatio;
    Duration http_redial_period = kDefaultHttpRedialPeriod;
    Duration http_retry_delay = kDefaultHttpRetryDelay;
    Duration mcfg_max_wait = kDefaultMcfgMaxWait;
    Duration mcfg_poll_period = kDefaultMcfgPollPeriod;
    Duration server_connect_timeout = kDefaultServerConnectTimeout;
    Duration server_wait_timeout = std::chrono::seconds(5);
    Duration nmv_retry_delay = kDefaultNmvRetryDelay;
    std::int64_t kv_pool_size = kDefaultKvPoolSize;
    std::int64_t max_queue_size = kDefaultMaxQueueSize;
  };

  AgentCore(const AgentConfig& config, MemdInitFunc init, std::shared_ptr<Clock> clock);

  // Bootstrap (the creating thread).
  backup::utils::Error Connect(const std::vector<std::string>& memd_addrs,
                               const std::vector<std::string>& http_addrs,
                               Clock::TimePoint deadline);
  backup::utils::Error ConnectHttp(const std::vector<std::string>& http_addrs,
                                   Clock::TimePoint deadline);
  // Makes `poller` the agent's; false (the poller closed) when the agent is closing.
  bool AdoptPoller(std::unique_ptr<ConfigPoller> poller);
  void StartOrphanReporter(const AgentConfig& config);

  // What the applier runs: build and install the route configuration, or close the agent
  // when it is unusable.
  void UpdateConfigNow(const std::optional<CfgBucket>& config);
  MemdDialSettings DialSettings(std::chrono::nanoseconds timeout);
  void MakeOrphanEntry(const MemdQResponse& response, const MemdClient& client);

  // Settings, fixed at creation.
  const std::shared_ptr<Clock> clock_;
  const std::string client_id_;
  const std::string user_string_;
  const std::shared_ptr<AuthProvider> auth_;
  const std::string bucket_;
  const std::optional<TlsSettings> tls_config_;
  const std::shared_ptr<TlsConfig> conn_tls_;  // PEM form for the KV dials; none without TLS
  const MemdInitFunc init_fn_;
  const bool use_mutation_tokens_, use_kv_error_maps_, use_enhanced_errors_, use_compression_,
      use_durations_;
  std::shared_ptr<opentracing::Tracer> tracer_;
  const bool tracing_enabled_;
  const bool no_root_trace_spans_;
  const Tuning tuning_;
  const bool use_zombie_logger_;
  std::shared_ptr<ClientParent> parent_;

  mutable std::mutex network_mu_;
  std::string network_type_;

  // The state, and the parts the bootstrap adopts (the poller, the reporter).
  mutable std::mutex state_mu_;
  std::condition_variable state_changed_;
  AgentState state_ = AgentState::kBootstrapping;
  // Fired when Close starts; cuts short the waits of the agent's own threads (the pacing
  // of redials, the HTTP bootstrap).
  backup::utils::Signal closing_;
  KvErrorMapPtr kv_error_map_;

  // Last failed dial per server, for the pacing of redials.
  std::mutex server_failures_lock_;
  std::map<std::string, Clock::TimePoint> server_failures_;

  // The parts. The poller and the reporter are adopted by the bootstrap under
  // `state_mu_`.
  AgentRouter router_;
  std::unique_ptr<ConfigPoller> poller_;
  ConfigApplier applier_;
  RetryScheduler retries_;
  AgentResponseHandler responses_;
  std::unique_ptr<ZombieLog> zombie_log_;
  std::unique_ptr<ZombieReporter> zombie_reporter_;
};

}  // namespace nvkitcore
