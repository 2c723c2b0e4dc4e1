/*
 * Runs the client agent's lifecycle: creation from a configuration, bootstrap of a first cluster
 * configuration, dialling and routing KV connections, applying later configurations and shutting
 * everything down. Create builds the agent through NewUnbootstrapped, which attaches a
 * ClientParent that holds the agent only weakly. Connect then asks each memd address for an MCFG
 * configuration and falls back to an HTTP config poller; either path installs a RouteConfig in the
 * router and hands its poller to AdoptPoller. Pollers and the response handler pass new
 * configurations through UpdateConfig to the applier, which calls UpdateConfigNow. The state moves
 * from bootstrapping to running under state_mu_, and Close moves it through closing to closed.
 */
#include "nvkitcore/agent_core.h"

#include <fmt/format.h>

#include <algorithm>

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
  // Every value is copied in once and kept in a const field, so each connection sees the same
  // settings for its whole life.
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
    // Once the agent is gone the response is not handled here, and false is returned; otherwise
    // the agent's routing logic decides, and it may set err.
    std::shared_ptr<AgentCore> agent = agent_.lock();
    if (!agent) return false;
    return agent->HandleOpRoutingResp(response, request, err);
  }
  bool UseOrphanReport() const override { return orphan_report_; }
  void RecordOrphanResponse(const MemdQResponse& response, const MemdClient& client) override {
    // An orphan arriving after the agent is destroyed is dropped without a record.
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

// A size or a time of the configuration replaces the default when it is above zero.
template <class T>
void ReplaceIfPositive(T& field, const T& value) {
  // T{} is zero for arithmetic types and durations, so zero or a negative value keeps the default:
  // a KvPoolSize of 0 leaves the default pool size, and 4 replaces it.
  if (value > T{}) field = value;
}

// The error a KV status of authentication or access ends the bootstrap with.
bool IsAuthOrAccessError(const Error& err) {
  // As returns null for an error that is not a KV error, so such errors never count here. Connect
  // returns at once on a match instead of trying the next address.
  const KvError* kv = err.As<KvError>();
  return kv != nullptr && (kv->Code() == kStatusAuthError || kv->Code() == kStatusAccessError);
}

void CloseBootstrapClient(const std::shared_ptr<MemdClient>& client) {
  // A failed close is only logged; the bootstrap goes on to the next address either way.
  if (Error err = client->Close()) {
    LogErrorf("Failed to shut down client connection ({})", err.Message());
  }
  // Its reader thread winds down on its own; wait briefly so a failed bootstrap leaves no
  // thread behind.
  client->WaitClosedFor(std::chrono::seconds(2));
}

}  // namespace

// --- Creation ---

AgentCore::Tuning AgentCore::Tuning::From(const AgentConfig& config) {
  // The defaults come from Tuning's own initialisers; each positive configuration value overrides
  // one of them.
  Tuning t;
  ReplaceIfPositive(t.server_connect_timeout, config.ServerConnectTimeout);
  ReplaceIfPositive(t.nmv_retry_delay, config.NmvRetryDelay);
  ReplaceIfPositive(t.kv_pool_size, config.KvPoolSize);
  ReplaceIfPositive(t.max_queue_size, config.MaxQueueSize);
  ReplaceIfPositive(t.http_retry_delay, config.HttpRetryDelay);
  ReplaceIfPositive(t.http_redial_period, config.HttpRedialPeriod);
  ReplaceIfPositive(t.mcfg_max_wait, config.McfgMaxWait);
  ReplaceIfPositive(t.mcfg_poll_period, config.McfgPollPeriod);
  // The ratio below is also clamped to at most 1.0: 1.5 becomes 1.0, 0.8 is kept, and 0 or a
  // negative value keeps the default.
  ReplaceIfPositive(t.compression_min_size, config.CompressionMinSize);
  // A ratio that is not a number fails the test and keeps the default.
  if (config.CompressionMinRatio > 0)
    t.compression_min_ratio = std::min(config.CompressionMinRatio, 1.0);
  return t;
}

// Members are initialised in their declaration order, so tuning_, clock_, kv_error_map_ and
// retries_ must come before responses_, which reads them. client_id_ is random for each agent.
// conn_tls_ is null without a TLS configuration. tracing_enabled_ is true only when a tracer was
// given and it is not the no-op tracer. parent_ is not set here, because the agent has no owning
// shared_ptr yet.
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
      tuning_(Tuning::From(config)),
      use_zombie_logger_(config.UseZombieLogger),
      network_type_(config.NetworkType),
      // The pipeline clients dial on their own threads, which Close joins before the agent
      // goes away.
      router_({static_cast<int>(tuning_.kv_pool_size), static_cast<int>(tuning_.max_queue_size),
               tracer_},
              [this](const std::string& address) { return SlowDialMemdClient(address); }),
      applier_([this](const std::optional<CfgBucket>& cfg) { UpdateConfigNow(cfg); }),
      retries_(
          [this](const std::shared_ptr<MemdQRequest>& request) { router_.RequeueDirect(request); }),
      responses_(
          this, {use_kv_error_maps_, use_enhanced_errors_, tuning_.nmv_retry_delay}, kv_error_map_,
          *clock_, retries_,
          [this](const std::shared_ptr<MemdQRequest>& request) { router_.RequeueDirect(request); },
          [this](CfgBucket config) { UpdateConfig(std::move(config)); }) {
  if (use_zombie_logger_) {
    // A sample size of zero or less falls back to the default.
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
  // parent_ is filled in only after a shared_ptr owns the agent, since only then can the weak
  // reference be formed. A dial made before this would carry a null parent.
  std::shared_ptr<AgentCore> agent(new AgentCore(config, std::move(init), std::move(clock)));
  // The zombie logger flag doubles as the connections' orphan-report switch.
  agent->parent_ = std::make_shared<ClientParent>(
      agent, agent->client_id_, agent->tracer_,
      static_cast<std::size_t>(agent->tuning_.compression_min_size),
      agent->tuning_.compression_min_ratio, agent->use_zombie_logger_);
  return agent;
}

Result<std::shared_ptr<AgentCore>> AgentCore::Create(const AgentConfig& config, MemdInitFunc init,
                                                     std::shared_ptr<Clock> clock) {
  LogDebugf("SDK Version: nvkit/{}", "v7.1.3");
  LogDebugf("Creating new agent: {}", config.String());
  std::shared_ptr<AgentCore> agent = NewUnbootstrapped(config, std::move(init), std::move(clock));

  // A ConnectTimeout of zero or less uses kDefaultConnectTimeout.
  const Duration connect_timeout = config.ConnectTimeout.count() > 0
                                       ? Duration(config.ConnectTimeout)
                                       : Duration(kDefaultConnectTimeout);
  // This one absolute deadline bounds the whole bootstrap: every memd attempt and the HTTP wait
  // share it.
  const Clock::TimePoint deadline =
      agent->clock_->Now() +
      std::chrono::duration_cast<Clock::TimePoint::duration>(connect_timeout);
  // On failure the bootstrap's own error is returned, not whatever Close reports.
  if (Error err = agent->Connect(config.MemdAddrs, config.HttpAddrs, deadline)) {
    // Nothing of a failed bootstrap stays behind: a started poller is stopped.
    agent->Close();
    return err;
  }
  // This moves the agent to running, but only if Close has not run in the meantime.
  agent->StartOrphanReporter(config);
  return agent;
}

void AgentCore::StartOrphanReporter(const AgentConfig& config) {
  std::lock_guard lock(state_mu_);
  // An unusable configuration may have closed the agent already.
  if (state_ != AgentState::kBootstrapping) return;
  if (zombie_log_) {
    const Duration interval = config.ZombieLoggerInterval.count() > 0
                                  ? config.ZombieLoggerInterval
                                  : Duration(kDefaultZombieLoggerInterval);
    // The reporter starts only after a successful bootstrap, so a failed Create never has one to
    // stop.
    zombie_reporter_ = std::make_unique<ZombieReporter>(*zombie_log_, interval, clock_);
  }
  state_ = AgentState::kRunning;
}

// The poller is kept only while bootstrapping. If the agent is already closing or closed, it is
// closed here, outside state_mu_, and false is returned, so no poller runs without an owner.
bool AgentCore::AdoptPoller(std::unique_ptr<ConfigPoller> poller) {
  {
    std::lock_guard lock(state_mu_);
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
  // The server duration is recorded only when the packet carries frame extras that flag one;
  // otherwise the entry has none.
  if (response.packet.frame_extras && response.packet.frame_extras->has_srv_duration) {
    duration = response.packet.frame_extras->srv_duration;
  }
  zombie_log_->Record(MakeZombieEntry(client.ConnId(), response.packet.opaque, client.Address(),
                                      duration, GetCommandName(response.packet.opcode)));
}

std::string AgentCore::NetworkType() const {
  // network_type_ is written by BuildFirstRouteConfig, which can run on the HTTP poller's thread,
  // so reads take network_mu_ as well.
  std::lock_guard lock(network_mu_);
  return network_type_;
}

bool AgentCore::HasMcfgPoller() const {
  std::lock_guard lock(state_mu_);
  // Both this and HasHttpPoller are false before a poller is adopted, and after AdoptPoller
  // refuses one.
  return dynamic_cast<const McfgPoller*>(poller_.get()) != nullptr;
}

bool AgentCore::HasHttpPoller() const {
  std::lock_guard lock(state_mu_);
  return dynamic_cast<const HttpConfigPoller*>(poller_.get()) != nullptr;
}

// --- Bootstrap ---

RouteConfig AgentCore::BuildFirstRouteConfig(const CfgBucket& config, const std::string& source) {
  // The network is chosen like this. If the source address appears in the default network's KV or
  // management list, default is used. Otherwise external is used when it yields a valid
  // configuration, and default is the fallback. The choice is stored in network_type_, and
  // UpdateConfigNow builds every later configuration for that network.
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
  // With no memd addresses the loop is skipped and the bootstrap goes straight to HTTP.
  for (const std::string& address : memd_addrs) {
    LogDebugf("Trying server at {}", address);
    // Each server gets the shorter of its own connect timeout and the time left overall: with a 7s
    // server timeout and 3s left, it gets 3s.
    const Clock::TimePoint server_deadline = std::min(
        clock_->Now() +
            std::chrono::duration_cast<Clock::TimePoint::duration>(tuning_.server_connect_timeout),
        deadline);
    LogDebugf("Trying to connect");
    // Once the deadline has passed, the remaining time is clamped to zero rather than going
    // negative.
    const auto remaining = std::max(server_deadline - clock_->Now(), Clock::TimePoint::duration(0));
    auto dialed = nvkitcore::DialMemdClient(address, DialSettings(remaining));
    if (!dialed.ok()) {
      // An authentication or access failure ends the whole bootstrap; any other dial failure moves
      // on to the next address.
      if (IsAuthOrAccessError(dialed.error())) return dialed.error();
      LogDebugf("Connecting failed! {}", dialed.error().Message());
      continue;
    }
    std::shared_ptr<MemdClient> client = *dialed;
    LogDebugf("Attempting to request MCFG configuration");
    // The MCFG request goes over the freshly dialled connection through a synchronous wrapper
    // bounded by the per-server deadline.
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
    // This is a break, not a continue: a bucket without MCFG support stops the memd attempts and
    // falls through to ConnectHttp.
    if (!parsed->SupportsMcfg()) {
      LogDebugf("Bucket does not support MCFG");
      CloseBootstrapClient(client);
      break;
    }
    // The full host:port address is the source that BuildFirstRouteConfig looks for in the server
    // lists.
    auto route_cfg = std::make_shared<const RouteConfig>(BuildFirstRouteConfig(*parsed, address));
    if (!route_cfg->IsValid()) {
      LogDebugf("Configuration was deemed invalid {}", route_cfg->rev_id);
      CloseBootstrapClient(client);
      continue;
    }
    LogDebugf("Successfully connected");
    auto placeholder = std::make_shared<RouteData>();
    placeholder->rev_id = -1;
    router_.Holder().Update(nullptr, placeholder);
    // The bootstrap connection is not reused; the router dials its own pipeline clients through
    // SlowDialMemdClient.
    CloseBootstrapClient(client);

    // The vbucket count is set before the configuration is applied, and it is 0 when the
    // configuration has no vbucket map.
    router_.SetNumVbuckets(route_cfg->vb_map ? static_cast<int>(route_cfg->vb_map->NumVbuckets())
                                             : 0);
    router_.ApplyConfig(route_cfg);

    // If the agent was closed meanwhile, AdoptPoller closes this poller and Connect still returns
    // success; StartOrphanReporter then finds the state is no longer bootstrapping.
    AdoptPoller(std::make_unique<McfgPoller>(
        router_.Holder(), tuning_.mcfg_poll_period, tuning_.mcfg_max_wait, clock_,
        [this](CfgBucket config) { UpdateConfig(std::move(config)); }));
    return Error();
  }
  // Reached when every memd address failed, or when a bucket lacks MCFG support.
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
  // The placeholder routing carries the HTTP endpoints in mgmt_ep_list, and the poller is given
  // the same holder.
  placeholder->mgmt_ep_list = endpoints;
  router_.Holder().Update(nullptr, placeholder);
  LogDebugf("Starting HTTP looper! [{}]", fmt::join(endpoints, " "));

  // The poller's first report: the first configuration, or why there is none. Later
  // reports (a refusal after the first configuration) are dropped, never waited for.
  struct FirstReport {
    std::mutex mu;
    Error err;
    std::optional<RouteConfig> config;
    backup::utils::Signal ready;
  };
  // The report lives in a shared_ptr because the poller keeps the callback, which can still run
  // after this function has returned on a timeout.
  auto first = std::make_shared<FirstReport>();
  FirstConfigFn first_cfg_fn = [this, first](const std::optional<CfgBucket>& config,
                                             const std::string& source, const Error& err) {
    if (err) {
      std::lock_guard lock(first->mu);
      // Only the first report is recorded; a later error does not overwrite a configuration or
      // error already stored.
      if (!first->ready.IsClosed()) first->err = err;
      first->ready.Close();
      return true;
    }
    // A missing or invalid configuration returns false and leaves ready open, so the wait
    // continues.
    if (!config) return false;
    RouteConfig route = BuildFirstRouteConfig(*config, source);
    if (!route.IsValid()) return false;
    // Known before any later configuration of the stream reaches the applier.
    router_.SetNumVbuckets(route.vb_map ? static_cast<int>(route.vb_map->NumVbuckets()) : 0);
    std::lock_guard lock(first->mu);
    if (!first->ready.IsClosed()) first->config = std::move(route);
    first->ready.Close();
    return true;
  };
  HttpConfigPoller::Settings settings{bucket_, auth_, tls_config_, tuning_.http_retry_delay,
                                      tuning_.http_redial_period};
  // A false result means the agent was closed during the bootstrap.
  if (!AdoptPoller(std::make_unique<HttpConfigPoller>(
          router_.Holder(), std::move(settings), clock_,
          [this](CfgBucket config) { UpdateConfig(std::move(config)); }, first_cfg_fn))) {
    return ErrShutdown();
  }

  // The bootstrap's overall deadline bounds this wait too; the caller closes the agent
  // (and so the poller) when it passes.
  if (!clock_->WaitUntil(first->ready, deadline)) return ErrTimeout();
  std::shared_ptr<const RouteConfig> route_cfg;
  {
    std::lock_guard lock(first->mu);
    // ready is closed only after err or config has been stored, so config holds a value whenever
    // err is empty.
    if (first->err) return first->err;
    route_cfg = std::make_shared<const RouteConfig>(std::move(*first->config));
  }
  // Applied outside first->mu; the callback only needs the lock to publish the report.
  router_.ApplyConfig(route_cfg);
  return Error();
}

// --- Closing ---

AgentState AgentCore::State() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

Error AgentCore::Close() {
  // The routing removed from the router is kept, so its connections can still be closed and
  // drained below.
  std::shared_ptr<const RouteData> routing;
  {
    std::unique_lock lock(state_mu_);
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
    // Setting closing before the lock is released sends concurrent callers into the waiting branch
    // above.
    state_ = AgentState::kClosing;
  }
  // The routing table goes first: from now on dispatch fails with ErrShutdown().
  routing = router_.Clear();
  // Closing this signal ends any SlowDialMemdClient pause early.
  closing_.Close();

  // Stop polling and applying: no configuration arrives or is installed from now on.
  if (poller_) poller_->Close();
  applier_.Close();
  // Retries waiting for their timer would only fail later; fail them now.
  retries_.Close();
  // Close and drain the connections.
  Error err;
  if (routing && routing->client_mux) {
    // The connections' close error becomes Close's result. Requests still queued are then
    // completed with ErrShutdown.
    err = routing->client_mux->Close();
    routing->client_mux->Drain([](const std::shared_ptr<MemdQRequest>& request) {
      request->TryCallback(nullptr, ErrShutdown());
    });
  }
  if (zombie_reporter_) zombie_reporter_->Close();

  {
    std::lock_guard lock(state_mu_);
    state_ = AgentState::kClosed;
  }
  // This wakes the callers that are waiting for the closed state.
  state_changed_.notify_all();
  return err;
}

std::vector<std::string> AgentCore::ZqlEps() const {
  std::shared_ptr<const RouteData> routing = router_.Current();
  // Before the bootstrap, or after Close has cleared the router, there are no endpoints.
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
  // The timeout is rounded up to whole milliseconds, so 1.2ms becomes 2ms rather than 1ms.
  s.options.server_connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  // This is a raw pointer into conn_tls_, which the agent owns; it is null without TLS.
  s.tls = conn_tls_.get();
  s.parent = parent_;
  s.clock = clock_;
  if (init_fn_) {
    // The wrapper shares the stored hook and passes the user's hook the concrete SyncClient.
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
  // Every dial here uses the same fixed server_connect_timeout, whatever time the caller has left.
  return nvkitcore::DialMemdClient(address, DialSettings(tuning_.server_connect_timeout));
}

Result<std::shared_ptr<MemdClient>> AgentCore::SlowDialMemdClient(const std::string& address) {
  // The failure time is copied out under the lock, and the lock is released before any wait, so a
  // pause for one address does not block dials to others.
  std::optional<Clock::TimePoint> last_failure;
  {
    std::lock_guard lock(server_failures_lock_);
    auto it = server_failures_.find(address);
    if (it != server_failures_.end()) last_failure = it->second;
  }
  if (last_failure) {
    // For example, with a failure at t=10s and a 1s server_wait_timeout, a dial at t=10.4s waits
    // until t=11s, unless closing_ is closed first.
    const Clock::TimePoint wait_until =
        *last_failure +
        std::chrono::duration_cast<Clock::TimePoint::duration>(tuning_.server_wait_timeout);
    // Closing the agent cuts the pause short: nothing is dialled for a closed agent.
    if (clock_->Now() < wait_until && clock_->WaitUntil(closing_, wait_until)) {
      return ErrShutdown();
    }
  }
  auto client = DialMemdClient(address);
  if (!client.ok()) {
    std::lock_guard lock(server_failures_lock_);
    // Only failures are recorded; a successful dial leaves the old entry, which has no effect once
    // its wait has passed.
    server_failures_[address] = clock_->Now();
  }
  return client;
}

// --- Dispatch ---

Result<std::shared_ptr<PendingOp>> AgentCore::DispatchOp(
    const std::shared_ptr<MemdQRequest>& request) {
  // The request holds the agent only weakly, so pending operations never keep a closed agent
  // alive.
  request->owner = weak_from_this();
  request->dispatch_time = clock_->Now();
  if (Error err = router_.DispatchDirect(request)) return err;
  // The request itself is returned as the pending-operation handle.
  return std::shared_ptr<PendingOp>(request);
}

// --- Configurations ---

void AgentCore::UpdateConfig(std::optional<CfgBucket> config) {
  // An empty configuration asks the applier to re-apply the current routing's source
  // configuration.
  applier_.Submit(std::move(config));
}

void AgentCore::WaitApplierIdle() { applier_.WaitIdle(); }

void AgentCore::UpdateConfigNow(const std::optional<CfgBucket>& config) {
  // Without a configuration, the current routing's source is applied again; this does nothing
  // before any configuration has been installed.
  if (!config) {
    std::shared_ptr<const RouteData> routing = router_.Current();
    if (routing && routing->source) router_.ApplyConfig(routing->source);
    return;
  }
  auto route =
      std::make_shared<const RouteConfig>(BuildRouteConfig(*config, HasTls(), NetworkType()));
  if (route->IsValid()) {
    router_.ApplyConfig(route);
    return;
  }
  // An unusable configuration closes the agent; every pending operation completes as
  // closing specifies.
  if (Error err = Close()) {
    LogErrorf("Invalid config caused agent close failure ({})", err.Message());
  }
}

}  // namespace nvkitcore
