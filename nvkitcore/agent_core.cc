#include "nvkitcore/agent_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "nvkitcore/enhanced_error.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/http_config_poller.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/mcfg_poller.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/nv_uid.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

// What the agent's connections need from it. Connections keep their parent alive, so it
// refers to the agent weakly: an agent is never kept alive by its own connections.
class AgentCore::ClientParent final : public MemdClientParent {
 public:
  ClientParent(std::weak_ptr<AgentCore> agent, std::string client_id,
               std::shared_ptr<opentracing::Tracer> tracer, std::size_t min_size, double min_ratio,
               bool orphan_report)
      : agent_(std::move(agent)),
        client_id_(std::move(client_id)),
        tracer_(std::move(tracer)),
        min_size_(min_size),
        min_ratio_(min_ratio),
        orphan_report_(orphan_report) {}

  std::string ClientId() const override { return client_id_; }
  std::shared_ptr<opentracing::Tracer> Tracer() const override { return tracer_; }
  std::size_t CompressionMinSize() const override { return min_size_; }
  double CompressionMinRatio() const override { return min_ratio_; }
  bool HandleResponse(const std::shared_ptr<MemdQResponse>& response,
                      const std::shared_ptr<MemdQRequest>& request, Error& err) override {
    std::shared_ptr<AgentCore> agent = agent_.lock();
    if (!agent) return false;
    return agent->HandleOpRoutingResp(response, request, err);
  }
  bool UseOrphanReport() const override { return orphan_report_; }
  void RecordOrphanResponse(const MemdQResponse& response, const MemdClient& client) override {
    if (std::shared_ptr<AgentCore> agent = agent_.lock()) agent->MakeOrphanEntry(response, client);
  }

 private:
  const std::weak_ptr<AgentCore> agent_;
  const std::string client_id_;
  const std::shared_ptr<opentracing::Tracer> tracer_;
  const std::size_t min_size_;
  const double min_ratio_;
  const bool orphan_report_;
};

namespace {

constexpr std::uint8_t kDatatypeJson = 0x01;

template <class D>
void ReplaceIfPositive(AgentCore::Duration& field, D value) {
  if (value.count() > 0) field = std::chrono::duration_cast<AgentCore::Duration>(value);
}

// The error a KV status of authentication or access ends the bootstrap with.
bool IsAuthOrAccessError(const Error& err) {
  const KvError* kv = err.As<KvError>();
  return kv != nullptr && (kv->Code() == kStatusAuthError || kv->Code() == kStatusAccessError);
}

void CloseBootstrapClient(const std::shared_ptr<MemdClient>& client) {
  if (Error err = client->Close()) {
    LogErrorf("Failed to shut down client connection ({})", err.Message());
  }
  // Its reader thread winds down on its own; wait briefly so a failed bootstrap leaves no
  // thread behind.
  client->CloseNotify().WaitFor(std::chrono::seconds(2));
}

bool IsWriteOpcode(CommandCode opcode) {
  return opcode == cmd::kSet || opcode == cmd::kReplace || opcode == cmd::kDelete;
}

void StartCommandTrace(const std::shared_ptr<opentracing::Tracer>& tracer, MemdQRequest& request) {
  std::lock_guard lock(request.processing_lock);
  StartCmdTrace(tracer, request.trace, GetCommandName(request.packet.opcode),
                request.retry_count.load());
}

}  // namespace

// --- Creation ---

AgentCore::AgentCore(const AgentConfig& config, MemdInitFunc init, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::Real()),
      client_id_(FormatNvUid(RandomNvUid())),
      user_string_(config.UserString),
      auth_(config.Auth),
      bucket_(config.BucketName),
      tls_config_(config.TlsConfig),
      conn_tls_(config.TlsConfig ? ToConnTlsConfig(*config.TlsConfig, "") : nullptr),
      init_fn_(std::move(init)),
      use_mutation_tokens_(config.UseMutationTokens),
      use_kv_error_maps_(config.UseKvErrorMaps),
      use_enhanced_errors_(config.UseEnhancedErrors),
      use_compression_(config.UseCompression),
      use_durations_(config.UseDurations),
      tracer_(config.Tracer ? config.Tracer : NoopTracer()),
      tracing_enabled_(config.Tracer != nullptr && config.Tracer != NoopTracer()),
      no_root_trace_spans_(config.NoRootTraceSpans),
      use_zombie_logger_(config.UseZombieLogger),
      network_type_(config.NetworkType),
      applier_([this](const std::optional<CfgBucket>& cfg) { UpdateConfigNow(cfg); }),
      retries_([this](const std::shared_ptr<MemdQRequest>& request) { RequeueDirect(request); }) {
  ReplaceIfPositive(server_connect_timeout_, config.ServerConnectTimeout);
  ReplaceIfPositive(nmv_retry_delay_, config.NmvRetryDelay);
  if (config.KvPoolSize > 0) kv_pool_size_ = config.KvPoolSize;
  if (config.MaxQueueSize > 0) max_queue_size_ = config.MaxQueueSize;
  ReplaceIfPositive(conf_http_retry_delay_, config.HttpRetryDelay);
  ReplaceIfPositive(conf_http_redial_period_, config.HttpRedialPeriod);
  ReplaceIfPositive(conf_mcfg_max_wait_, config.McfgMaxWait);
  ReplaceIfPositive(conf_mcfg_poll_period_, config.McfgPollPeriod);
  if (config.CompressionMinSize > 0) compression_min_size_ = config.CompressionMinSize;
  if (config.CompressionMinRatio > 0) {
    compression_min_ratio_ = std::min(config.CompressionMinRatio, 1.0);
  }
  if (use_zombie_logger_) {
    zombie_log_ = std::make_unique<ZombieLog>(
        config.ZombieLoggerSampleSize > 0 ? static_cast<std::size_t>(config.ZombieLoggerSampleSize)
                                          : kDefaultZombieLoggerSampleSize);
  }
}

AgentCore::~AgentCore() {
  // The owner normally closed the agent; one dropped without that (a test's) still
  // stops every thread of it here.
  Close();
}

std::shared_ptr<AgentCore> AgentCore::NewUnbootstrapped(const AgentConfig& config,
                                                        MemdInitFunc init,
                                                        std::shared_ptr<Clock> clock) {
  std::shared_ptr<AgentCore> agent(new AgentCore(config, std::move(init), std::move(clock)));
  agent->parent_ =
      std::make_shared<ClientParent>(agent, agent->client_id_, agent->tracer_,
                                     static_cast<std::size_t>(agent->compression_min_size_),
                                     agent->compression_min_ratio_, agent->use_zombie_logger_);
  return agent;
}

Result<std::shared_ptr<AgentCore>> AgentCore::Create(const AgentConfig& config, MemdInitFunc init,
                                                     std::shared_ptr<Clock> clock) {
  LogDebugf("SDK Version: nvkit/{}", "v7.1.3");
  LogDebugf("Creating new agent: {}", config.String());
  std::shared_ptr<AgentCore> agent = NewUnbootstrapped(config, std::move(init), std::move(clock));

  const Duration connect_timeout = config.ConnectTimeout.count() > 0
                                       ? Duration(config.ConnectTimeout)
                                       : Duration(kDefaultConnectTimeout);
  const Clock::TimePoint deadline =
      agent->clock_->Now() +
      std::chrono::duration_cast<Clock::TimePoint::duration>(connect_timeout);
  if (Error err = agent->Connect(config.MemdAddrs, config.HttpAddrs, deadline)) {
    // Nothing of a failed bootstrap stays behind: a started poller is stopped.
    agent->Close();
    return err;
  }
  agent->StartOrphanReporter(config);
  return agent;
}

void AgentCore::StartOrphanReporter(const AgentConfig& config) {
  std::lock_guard lock(config_lock_);
  // An unusable configuration may have closed the agent already.
  if (state_ != AgentState::kBootstrapping) return;
  if (zombie_log_) {
    const Duration interval = config.ZombieLoggerInterval.count() > 0
                                  ? config.ZombieLoggerInterval
                                  : Duration(kDefaultZombieLoggerInterval);
    zombie_reporter_ = std::make_unique<ZombieReporter>(*zombie_log_, interval, clock_);
  }
  state_ = AgentState::kRunning;
}

bool AgentCore::AdoptPoller(std::unique_ptr<ConfigPoller> poller) {
  {
    std::lock_guard lock(config_lock_);
    if (state_ == AgentState::kBootstrapping) {
      poller_ = std::move(poller);
      return true;
    }
  }
  poller->Close();
  return false;
}

void AgentCore::MakeOrphanEntry(const MemdQResponse& response, const MemdClient& client) {
  if (!zombie_log_) return;
  std::optional<std::chrono::nanoseconds> duration;
  if (response.packet.frame_extras && response.packet.frame_extras->has_srv_duration) {
    duration = response.packet.frame_extras->srv_duration;
  }
  zombie_log_->Record(MakeZombieEntry(client.ConnId(), response.packet.opaque, client.Address(),
                                      duration, GetCommandName(response.packet.opcode)));
}

std::string AgentCore::NetworkType() const {
  std::lock_guard lock(network_mu_);
  return network_type_;
}

bool AgentCore::HasMcfgPoller() const {
  std::lock_guard lock(config_lock_);
  return dynamic_cast<const McfgPoller*>(poller_.get()) != nullptr;
}

bool AgentCore::HasHttpPoller() const {
  std::lock_guard lock(config_lock_);
  return dynamic_cast<const HttpConfigPoller*>(poller_.get()) != nullptr;
}

// --- Bootstrap ---

RouteConfig AgentCore::BuildFirstRouteConfig(const CfgBucket& config, const std::string& source) {
  const bool tls = HasTls();
  RouteConfig def = BuildRouteConfig(config, tls, "default");
  const auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), source) != list.end();
  };
  std::lock_guard lock(network_mu_);
  if (listed(def.kv_server_list) || listed(def.mgmt_ep_list)) {
    network_type_ = "default";
    return def;
  }
  RouteConfig ext = BuildRouteConfig(config, tls, "external");
  if (ext.IsValid()) {
    network_type_ = "external";
    return ext;
  }
  network_type_ = "default";
  return def;
}

Error AgentCore::Connect(const std::vector<std::string>& memd_addrs,
                         const std::vector<std::string>& http_addrs, Clock::TimePoint deadline) {
  LogDebugf("Attempting to connect...");
  for (const std::string& address : memd_addrs) {
    LogDebugf("Trying server at {}", address);
    const Clock::TimePoint server_deadline = std::min(
        clock_->Now() +
            std::chrono::duration_cast<Clock::TimePoint::duration>(server_connect_timeout_),
        deadline);
    LogDebugf("Trying to connect");
    const auto remaining = std::max(server_deadline - clock_->Now(), Clock::TimePoint::duration(0));
    auto dialed = nvkitcore::DialMemdClient(address, DialSettings(remaining));
    if (!dialed.ok()) {
      if (IsAuthOrAccessError(dialed.error())) return dialed.error();
      LogDebugf("Connecting failed! {}", dialed.error().Message());
      continue;
    }
    std::shared_ptr<MemdClient> client = *dialed;
    LogDebugf("Attempting to request MCFG configuration");
    SyncClient sync(client, clock_);
    std::string text;
    if (Error err = sync.ExecMcfgRequest(server_deadline, text)) {
      LogDebugf("Failed to retrieve MCFG config. {}", err.Message());
      CloseBootstrapClient(client);
      continue;
    }
    auto host = HostFromHostPort(address);
    if (!host.ok()) {
      LogErrorf("Failed to parse MCFG source address. {}", host.error().Message());
      CloseBootstrapClient(client);
      continue;
    }
    auto parsed = ParseConfig(text, *host);
    if (!parsed.ok()) {
      LogDebugf("Failed to parse MCFG configuration. {}", parsed.error().Message());
      CloseBootstrapClient(client);
      continue;
    }
    if (!parsed->SupportsMcfg()) {
      LogDebugf("Bucket does not support MCFG");
      CloseBootstrapClient(client);
      break;
    }
    auto route_cfg = std::make_shared<const RouteConfig>(BuildFirstRouteConfig(*parsed, address));
    if (!route_cfg->IsValid()) {
      LogDebugf("Configuration was deemed invalid {}", route_cfg->rev_id);
      CloseBootstrapClient(client);
      continue;
    }
    LogDebugf("Successfully connected");
    auto placeholder = std::make_shared<RouteData>();
    placeholder->rev_id = -1;
    routing_info_.Update(nullptr, placeholder);
    CloseBootstrapClient(client);

    num_vbuckets_.store(route_cfg->vb_map ? static_cast<int>(route_cfg->vb_map->NumVbuckets()) : 0);
    ApplyConfig(route_cfg);

    AdoptPoller(std::make_unique<McfgPoller>(
        routing_info_, conf_mcfg_poll_period_, conf_mcfg_max_wait_, clock_,
        [this](CfgBucket config) { UpdateConfig(std::move(config)); }));
    return Error();
  }
  return ConnectHttp(http_addrs, deadline);
}

Error AgentCore::ConnectHttp(const std::vector<std::string>& http_addrs,
                             Clock::TimePoint deadline) {
  std::vector<std::string> endpoints;
  for (const std::string& address : http_addrs) {
    endpoints.push_back(fmt::format("{}://{}", HasTls() ? "https" : "http", address));
  }
  auto placeholder = std::make_shared<RouteData>();
  placeholder->rev_id = -1;
  placeholder->mgmt_ep_list = endpoints;
  routing_info_.Update(nullptr, placeholder);
  LogDebugf("Starting HTTP looper! [{}]", fmt::join(endpoints, " "));

  // The poller's first report: the first configuration, or why there is none. Later
  // reports (a refusal after the first configuration) are dropped, never waited for.
  struct FirstReport {
    std::mutex mu;
    Error err;
    std::optional<RouteConfig> config;
    backup::utils::Signal ready;
  };
  auto first = std::make_shared<FirstReport>();
  FirstConfigFn first_cfg_fn = [this, first](const std::optional<CfgBucket>& config,
                                             const std::string& source, const Error& err) {
    if (err) {
      std::lock_guard lock(first->mu);
      if (!first->ready.IsClosed()) first->err = err;
      first->ready.Close();
      return true;
    }
    if (!config) return false;
    RouteConfig route = BuildFirstRouteConfig(*config, source);
    if (!route.IsValid()) return false;
    // Known before any later configuration of the stream reaches the applier.
    num_vbuckets_.store(route.vb_map ? static_cast<int>(route.vb_map->NumVbuckets()) : 0);
    std::lock_guard lock(first->mu);
    if (!first->ready.IsClosed()) first->config = std::move(route);
    first->ready.Close();
    return true;
  };
  HttpConfigPoller::Settings settings{bucket_, auth_, tls_config_, conf_http_retry_delay_,
                                      conf_http_redial_period_};
  if (!AdoptPoller(std::make_unique<HttpConfigPoller>(
          routing_info_, std::move(settings), clock_,
          [this](CfgBucket config) { UpdateConfig(std::move(config)); }, first_cfg_fn))) {
    return ErrShutdown();
  }

  // The bootstrap's overall deadline bounds this wait too; the caller closes the agent
  // (and so the poller) when it passes.
  if (!clock_->WaitUntil(first->ready, deadline)) return ErrTimeout();
  std::shared_ptr<const RouteConfig> route_cfg;
  {
    std::lock_guard lock(first->mu);
    if (first->err) return first->err;
    route_cfg = std::make_shared<const RouteConfig>(std::move(*first->config));
  }
  ApplyConfig(route_cfg);
  return Error();
}

// --- Closing ---

AgentState AgentCore::State() const {
  std::lock_guard lock(config_lock_);
  return state_;
}

Error AgentCore::Close() {
  std::shared_ptr<const RouteData> routing;
  {
    std::unique_lock lock(config_lock_);
    if (state_ == AgentState::kClosing || state_ == AgentState::kClosed) {
      // Another thread closes the agent: the applier, over an unusable configuration, or
      // the owner while the applier meets one. The caller returns only once nothing of the
      // agent runs any more; the applier itself must not wait for a Close that joins it.
      if (!applier_.IsCurrent()) {
        state_changed_.wait(lock, [&] { return state_ == AgentState::kClosed; });
        lock.unlock();
        applier_.Close();
      }
      return ErrShutdown();
    }
    state_ = AgentState::kClosing;
    routing = routing_info_.Clear();
  }
  closing_.Close();

  // Stop polling and applying: no configuration arrives or is installed from now on.
  if (poller_) poller_->Close();
  applier_.Close();
  // Retries waiting for their timer would only fail later; fail them now.
  retries_.Close();
  // Close and drain the connections.
  Error err;
  if (routing && routing->client_mux) {
    err = routing->client_mux->Close();
    routing->client_mux->Drain([](const std::shared_ptr<MemdQRequest>& request) {
      request->TryCallback(nullptr, ErrShutdown());
    });
  }
  if (zombie_reporter_) zombie_reporter_->Close();

  {
    std::lock_guard lock(config_lock_);
    state_ = AgentState::kClosed;
  }
  state_changed_.notify_all();
  return err;
}

std::vector<std::string> AgentCore::ZqlEps() const {
  std::shared_ptr<const RouteData> routing = routing_info_.Get();
  if (!routing) return {};
  return routing->zql_ep_list;
}

// --- Connections ---

MemdDialSettings AgentCore::DialSettings(std::chrono::nanoseconds timeout) {
  MemdDialSettings s;
  s.options.user_string = user_string_;
  s.options.use_kv_error_maps = use_kv_error_maps_;
  s.options.use_mutation_tokens = use_mutation_tokens_;
  s.options.use_compression = use_compression_;
  s.options.use_durations = use_durations_;
  s.options.server_connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  s.tls = conn_tls_.get();
  s.parent = parent_;
  s.clock = clock_;
  if (init_fn_) {
    s.init = [init = init_fn_](AuthClient& client, SyncDeadline deadline) -> Error {
      // The dial always runs the hook with its synchronous client.
      auto* sync = dynamic_cast<SyncClient*>(&client);
      if (sync == nullptr) return ErrCliInternalError();
      return init(*sync, deadline);
    };
  }
  // Dials run on the agent's threads (the bootstrap, the pipeline clients), which end
  // before the agent does.
  s.on_error_map = [error_map = &kv_error_map_](const std::string& json) -> Error {
    auto map = ParseKvErrorMap(json);
    if (!map.ok()) return map.error();
    LogDebugf("Fetched error map: version {} revision {} ({} entries)", map->Version, map->Revision,
              map->Errors.size());
    error_map->InstallIfNotOlder(std::make_shared<const KvErrorMap>(std::move(*map)));
    return Error();
  };
  return s;
}

Result<std::shared_ptr<MemdClient>> AgentCore::DialMemdClient(const std::string& address) {
  return nvkitcore::DialMemdClient(address, DialSettings(server_connect_timeout_));
}

Result<std::shared_ptr<MemdClient>> AgentCore::SlowDialMemdClient(const std::string& address) {
  std::optional<Clock::TimePoint> last_failure;
  {
    std::lock_guard lock(server_failures_lock_);
    auto it = server_failures_.find(address);
    if (it != server_failures_.end()) last_failure = it->second;
  }
  if (last_failure) {
    const Clock::TimePoint wait_until =
        *last_failure +
        std::chrono::duration_cast<Clock::TimePoint::duration>(server_wait_timeout_);
    // Closing the agent cuts the pause short: nothing is dialled for a closed agent.
    if (clock_->Now() < wait_until && clock_->WaitUntil(closing_, wait_until)) {
      return ErrShutdown();
    }
  }
  auto client = DialMemdClient(address);
  if (!client.ok()) {
    std::lock_guard lock(server_failures_lock_);
    server_failures_[address] = clock_->Now();
  }
  return client;
}

// --- Routing and dispatch ---

Result<std::shared_ptr<MemdPipeline>> AgentCore::RouteRequest(
    const std::shared_ptr<MemdQRequest>& request) const {
  std::shared_ptr<const RouteData> routing = routing_info_.Get();
  if (!routing || !routing->client_mux) return ErrShutdown();

  int server = 0;
  const int replica = request->replica_idx;
  if (replica < 0) {
    // A server chosen directly: -1 is server 0, -2 server 1, ...
    server = -replica - 1;
  } else if (routing->bkt_type == BucketType::kVbucket) {
    if (!routing->vb_map) return ErrInvalidVBucket();
    if (request->has_key)
      request->packet.vbucket = routing->vb_map->VbucketByKey(request->packet.key);
    if (Error err = routing->vb_map->NodeByVbucket(request->packet.vbucket,
                                                   static_cast<std::uint32_t>(replica), &server)) {
      return err;
    }
  } else if (routing->bkt_type == BucketType::kKetama) {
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
  request->owner = weak_from_this();
  request->dispatch_time = clock_->Now();
  if (Error err = DispatchDirect(request)) return err;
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
    if (err.Is(ErrPipelineClosed())) continue;
    break;
  }
  if (!err) return;
  LogErrorf("Reschedule failed, failing request ({})", err.Message());
  request->TryCallback(nullptr, err);
}

// --- Configurations ---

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
  data->source = config;
  // The pipeline clients dial on their own threads, which Close joins before the agent
  // goes away.
  data->client_mux = std::make_shared<MemdClientMux>(
      config->kv_server_list, static_cast<int>(kv_pool_size_), static_cast<int>(max_queue_size_),
      [this](const std::string& address) { return SlowDialMemdClient(address); });
  return data;
}

void AgentCore::ApplyConfig(const std::shared_ptr<const RouteConfig>& config) {
  if (config->vb_map && static_cast<int>(config->vb_map->NumVbuckets()) != num_vbuckets_.load()) {
    LogErrorf("Received a configuration with a different number of vbuckets.  Ignoring.");
    return;
  }
  std::lock_guard lock(config_lock_);
  std::shared_ptr<const RouteData> current = routing_info_.Get();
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
  std::shared_ptr<RouteData> next = NewRouteData(config);
  if (!routing_info_.Update(current, next)) {
    LogErrorf("Someone preempted the config update, skipping update");
    return;
  }
  LogDebugf("Switching routing data (update)...");
  if (LoggerInstalled()) LogDebugf("New Routing Data:\n{}", next->DebugString());

  if (!current->client_mux) {
    next->client_mux->Start();
    return;
  }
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
      StopCmdTrace(request->trace);
    }
    RequeueDirect(request);
  }
}

void AgentCore::UpdateConfig(std::optional<CfgBucket> config) {
  applier_.Submit(std::move(config));
}

void AgentCore::WaitApplierIdle() { applier_.WaitIdle(); }

void AgentCore::UpdateConfigNow(const std::optional<CfgBucket>& config) {
  if (!config) {
    std::shared_ptr<const RouteData> routing = routing_info_.Get();
    if (routing && routing->source) ApplyConfig(routing->source);
    return;
  }
  auto route =
      std::make_shared<const RouteConfig>(BuildRouteConfig(*config, HasTls(), NetworkType()));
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

// --- Responses ---

bool AgentCore::HandleOpRoutingResp(const std::shared_ptr<MemdQResponse>& response,
                                    const std::shared_ptr<MemdQRequest>& request, Error& err) {
  if (!response || response->packet.magic != kResMagic) return false;
  MemdPacket& packet = response->packet;
  if (packet.status == kStatusLocked) {
    packet.status = IsWriteOpcode(request->packet.opcode) ? kStatusKeyExists : kStatusTmpFail;
  }
  // Only requests this agent dispatched can be sent again through its routing table; the
  // synchronous requests of connection bootstraps and pollers are bound to their server.
  const bool ours = request->owner.lock().get() == this;
  if (packet.status == kStatusNotMyVBucket && ours) {
    HandleOpNmv(response, request);
    return true;
  }
  if (packet.status == kStatusSuccess) {
    err = Error();
    return false;
  }
  std::optional<KvErrorMapError> entry = GetKvErrMapData(packet.status);
  if (entry && ours) {
    for (const std::string& attribute : entry->Attributes) {
      if (attribute != "auto-retry") continue;
      const auto delay = entry->Retry.CalculateRetryDelay(request->retry_count.load());
      const auto elapsed = clock_->Now() - request->dispatch_time;
      const auto budget = std::chrono::milliseconds(entry->Retry.MaxDuration);
      if (elapsed + delay > budget) break;
      request->retry_count.fetch_add(1);
      WaitAndRetryOperation(request, delay);
      return true;
    }
  }
  const KvErrorMapError* entry_ptr = entry ? &*entry : nullptr;
  if (packet.datatype & kDatatypeJson) {
    err = MakeMemdError(packet.status, entry_ptr, &packet.value);
    const KvError* kv = err.As<KvError>();
    const bool quiet = kv != nullptr && kv->form() == KvError::Form::kReference &&
                       (kv->Code() == 0x00 || kv->Code() == 0x01 || kv->Code() == 0x02);
    if (!quiet) LogDebugf("detailed error: {}", err.Message());
  } else {
    err = MakeMemdError(packet.status, entry_ptr, nullptr);
  }
  return false;
}

void AgentCore::HandleOpNmv(const std::shared_ptr<MemdQResponse>& response,
                            const std::shared_ptr<MemdQRequest>& request) {
  auto host = HostFromHostPort(response->source_addr);
  if (!host.ok()) {
    LogErrorf("NMV response source address was invalid, skipping config update");
  } else {
    auto config = ParseConfig(response->packet.value, *host);
    // Installed by the applier: this is a connection's reader thread, which the change
    // may have to wait for.
    if (config.ok()) UpdateConfig(std::move(*config));
  }
  WaitAndRetryNmv(request);
}

void AgentCore::WaitAndRetryNmv(const std::shared_ptr<MemdQRequest>& request) {
  WaitAndRetryOperation(request, nmv_retry_delay_);
}

void AgentCore::WaitAndRetryOperation(const std::shared_ptr<MemdQRequest>& request,
                                      Duration delay) {
  if (delay.count() <= 0) {
    RequeueDirect(request);
    return;
  }
  retries_.Schedule(request, delay);
}

std::optional<KvErrorMapError> AgentCore::GetKvErrMapData(StatusCode status) const {
  if (!use_kv_error_maps_) return std::nullopt;
  std::shared_ptr<const KvErrorMap> map = kv_error_map_.Get();
  if (!map) return std::nullopt;
  auto it = map->Errors.find(status);
  if (it == map->Errors.end()) return std::nullopt;
  return it->second;
}

Error AgentCore::MakeMemdError(StatusCode status, const KvErrorMapError* entry,
                               const std::string* body) const {
  if (status == kStatusSuccess) return Error();
  if (use_enhanced_errors_) {
    std::string name, description;
    if (entry) {
      name = entry->Name;
      description = entry->Description;
    } else {
      description = std::string(GetMemdErrorDesc(status));
    }
    EnhancedErrorBody detail;
    if (body) detail = ParseEnhancedErrorBody(*body);
    return NewKvError(status, std::move(name), std::move(description), std::move(detail.Context),
                      std::move(detail.Ref));
  }
  MemdErrorLookup found = FindMemdError(status);
  if (found.found && found.error) return found.error;
  if (entry) return NewKvErrorCopy(status, entry->Name, entry->Description);
  return NewSimpleError(status);
}

}  // namespace nvkitcore
