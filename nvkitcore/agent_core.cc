#include "nvkitcore/agent_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "backup/utils/blocking_queue.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/nv_uid.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;
using Clock = std::chrono::steady_clock;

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

}  // namespace

AgentCore::AgentCore(const AgentConfig& config, MemdInitFunc init)
    : client_id_(FormatNvUid(RandomNvUid())),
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
      network_type_(config.NetworkType),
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
  use_zombie_logger_ = config.UseZombieLogger;
}

AgentCore::~AgentCore() {
  // Normally the handle closed the agent and joined its threads; an agent made for a test
  // and dropped without that still closes and stops its threads.
  if (routing_info_.Get()) Close();
  retries_.Close();
  {
    std::lock_guard lock(applier_mu_);
    applier_stop_ = true;
  }
  applier_cv_.notify_all();
  for (std::thread* t : {&applier_thread_, &mcfg_thread_, &http_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

std::shared_ptr<AgentCore> AgentCore::NewUnbootstrapped(const AgentConfig& config,
                                                        MemdInitFunc init) {
  std::shared_ptr<AgentCore> agent(new AgentCore(config, std::move(init)));
  agent->parent_ =
      std::make_shared<ClientParent>(agent, agent->client_id_, agent->tracer_,
                                     static_cast<std::size_t>(agent->compression_min_size_),
                                     agent->compression_min_ratio_, agent->use_zombie_logger_);
  agent->StartApplier();
  return agent;
}

Result<std::shared_ptr<AgentCore>> AgentCore::Create(const AgentConfig& config, MemdInitFunc init) {
  LogDebugf("SDK Version: nvkit/{}", "v7.1.3");
  LogDebugf("Creating new agent: {}", config.String());
  std::shared_ptr<AgentCore> agent = NewUnbootstrapped(config, std::move(init));

  const auto connect_timeout =
      config.ConnectTimeout.count() > 0
          ? std::chrono::duration_cast<Clock::duration>(config.ConnectTimeout)
          : std::chrono::duration_cast<Clock::duration>(kDefaultConnectTimeout);
  const auto deadline = Clock::now() + connect_timeout;
  if (Error err = agent->Connect(config.MemdAddrs, config.HttpAddrs, deadline)) {
    // Nothing of a failed bootstrap may stay behind: a started poller is stopped.
    agent->routing_info_.Clear();
    agent->close_notify_.Close();
    agent->retries_.Close();
    agent->JoinThreads();
    return err;
  }

  if (agent->use_zombie_logger_) {
    const auto interval = config.ZombieLoggerInterval.count() > 0
                              ? config.ZombieLoggerInterval
                              : std::chrono::nanoseconds(kDefaultZombieLoggerInterval);
    const std::size_t sample = config.ZombieLoggerSampleSize > 0
                                   ? static_cast<std::size_t>(config.ZombieLoggerSampleSize)
                                   : kDefaultZombieLoggerSampleSize;
    agent->zombie_log_ = std::make_unique<ZombieLog>(sample);
    std::weak_ptr<AgentCore> weak = agent;
    agent->zombie_reporter_ =
        std::make_unique<ZombieReporter>(*agent->zombie_log_, interval, [weak] {
          std::shared_ptr<AgentCore> a = weak.lock();
          return !a || !a->routing_info_.Get();
        });
  }
  return agent;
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
                         const std::vector<std::string>& http_addrs, Clock::time_point deadline) {
  LogDebugf("Attempting to connect...");
  for (const std::string& address : memd_addrs) {
    LogDebugf("Trying server at {}", address);
    const Clock::time_point server_deadline = std::min(
        Clock::now() + std::chrono::duration_cast<Clock::duration>(server_connect_timeout_),
        deadline);
    LogDebugf("Trying to connect");
    const auto remaining = std::max(server_deadline - Clock::now(), Clock::duration(0));
    MemdDialSettings settings = DialSettings(remaining);
    auto dialed = nvkitcore::DialMemdClient(address, settings);
    if (!dialed.ok()) {
      if (IsAuthOrAccessError(dialed.error())) return dialed.error();
      LogDebugf("Connecting failed! {}", dialed.error().Message());
      continue;
    }
    std::shared_ptr<MemdClient> client = *dialed;
    LogDebugf("Attempting to request MCFG configuration");
    SyncClient sync(client);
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

    mcfg_started_ = true;
    std::weak_ptr<AgentCore> weak = weak_from_this();
    mcfg_thread_ = std::thread([weak] {
      if (std::shared_ptr<AgentCore> agent = weak.lock()) agent->McfgLooper();
    });
    return Error();
  }
  return ConnectHttp(http_addrs, deadline);
}

Error AgentCore::ConnectHttp(const std::vector<std::string>& http_addrs,
                             Clock::time_point deadline) {
  std::vector<std::string> endpoints;
  for (const std::string& address : http_addrs) {
    endpoints.push_back(fmt::format("{}://{}", HasTls() ? "https" : "http", address));
  }
  auto placeholder = std::make_shared<RouteData>();
  placeholder->rev_id = -1;
  placeholder->mgmt_ep_list = endpoints;
  routing_info_.Update(nullptr, placeholder);
  LogDebugf("Starting HTTP looper! [{}]", fmt::join(endpoints, " "));

  // Holds one result; later reports (a refusal after the first configuration) are
  // dropped instead of blocking the poller.
  auto results = std::make_shared<backup::utils::BlockingQueue<Error>>(1);
  FirstConfigFn first_cfg_fn = [this, results](const std::optional<CfgBucket>& config,
                                               const std::string& source, const Error& err) {
    if (err) {
      results->TryPush(err);
      return true;
    }
    if (!config) return false;
    RouteConfig route = BuildFirstRouteConfig(*config, source);
    if (!route.IsValid()) return false;
    // Known before any later configuration of the stream reaches the applier.
    num_vbuckets_.store(route.vb_map ? static_cast<int>(route.vb_map->NumVbuckets()) : 0);
    {
      std::lock_guard lock(first_cfg_mu_);
      first_http_cfg_ = std::move(route);
    }
    results->TryPush(Error());
    return true;
  };
  http_started_ = true;
  std::weak_ptr<AgentCore> weak = weak_from_this();
  http_thread_ = std::thread([weak, first_cfg_fn] {
    if (std::shared_ptr<AgentCore> agent = weak.lock()) agent->HttpLooper(first_cfg_fn);
  });

  // The bootstrap's overall deadline bounds this wait too; the poller is stopped by the
  // caller when it passes.
  const auto wait = std::max(deadline - Clock::now(), Clock::duration(0));
  std::optional<Error> result = results->PopFor(wait);
  if (!result) return ErrTimeout();
  if (*result) return *result;

  std::shared_ptr<const RouteConfig> route_cfg;
  {
    std::lock_guard lock(first_cfg_mu_);
    route_cfg = std::make_shared<const RouteConfig>(*first_http_cfg_);
  }
  ApplyConfig(route_cfg);
  return Error();
}

Error AgentCore::Close() {
  Error mux_err;
  {
    std::unique_lock lock(config_lock_);
    std::shared_ptr<const RouteData> routing = routing_info_.Clear();
    if (!routing) {
      const bool started = close_started_;
      lock.unlock();
      // Another thread (the applier, after an unusable configuration) may be closing right
      // now; this caller too must not return before the last callback has run.
      if (started) close_done_.Wait();
      return ErrShutdown();
    }
    close_started_ = true;
    close_notify_.Close();
    if (routing->client_mux) {
      mux_err = routing->client_mux->Close();
      routing->client_mux->Drain([](const std::shared_ptr<MemdQRequest>& request) {
        request->TryCallback(nullptr, ErrShutdown());
      });
    }
  }
  // Retries waiting for their timer would only fail later; fail them now, so that nothing
  // of this agent calls back once Close has returned.
  retries_.Close();
  if (mcfg_started_) mcfg_looper_done_sig_.Wait();
  if (http_started_) http_looper_done_sig_.Wait();
  close_done_.Close();
  return mux_err;
}

void AgentCore::JoinThreads() {
  {
    std::lock_guard lock(applier_mu_);
    applier_stop_ = true;
  }
  applier_cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&applier_thread_, &mcfg_thread_, &http_thread_}) {
    if (t->joinable() && t->get_id() != self) t->join();
  }
  if (zombie_reporter_) zombie_reporter_->Stop();
}

std::vector<std::string> AgentCore::ZqlEps() const {
  std::shared_ptr<const RouteData> routing = routing_info_.Get();
  if (!routing) return {};
  return routing->zql_ep_list;
}

MemdDialSettings AgentCore::DialSettings(std::chrono::nanoseconds timeout) const {
  MemdDialSettings s;
  s.options.user_string = user_string_;
  s.options.use_kv_error_maps = use_kv_error_maps_;
  s.options.use_mutation_tokens = use_mutation_tokens_;
  s.options.use_compression = use_compression_;
  s.options.use_durations = use_durations_;
  s.options.server_connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  s.tls = conn_tls_.get();
  s.parent = parent_;
  if (init_fn_) {
    s.init = [init = init_fn_](AuthClient& client, SyncDeadline deadline) -> Error {
      // The dial always runs the hook with its synchronous client.
      auto* sync = dynamic_cast<SyncClient*>(&client);
      if (sync == nullptr) return ErrCliInternalError();
      return init(*sync, deadline);
    };
  }
  std::weak_ptr<const AgentCore> weak = weak_from_this();
  s.on_error_map = [weak](const std::string& json) -> Error {
    auto map = ParseKvErrorMap(json);
    if (!map.ok()) return map.error();
    LogDebugf("Fetched error map: version {} revision {} ({} entries)", map->Version, map->Revision,
              map->Errors.size());
    std::shared_ptr<const AgentCore> agent = weak.lock();
    if (!agent) return Error();
    const_cast<AgentCore&>(*agent).kv_error_map_.InstallIfNotOlder(
        std::make_shared<const KvErrorMap>(std::move(*map)));
    return Error();
  };
  return s;
}

Result<std::shared_ptr<MemdClient>> AgentCore::DialMemdClient(const std::string& address) {
  return nvkitcore::DialMemdClient(address, DialSettings(server_connect_timeout_));
}

Result<std::shared_ptr<MemdClient>> AgentCore::SlowDialMemdClient(const std::string& address) {
  std::optional<Clock::time_point> last_failure;
  {
    std::lock_guard lock(server_failures_lock_);
    auto it = server_failures_.find(address);
    if (it != server_failures_.end()) last_failure = it->second;
  }
  if (last_failure) {
    const auto wait_until =
        *last_failure + std::chrono::duration_cast<Clock::duration>(server_wait_timeout_);
    // Closing the agent cuts the pause short: nothing is dialled for a closed agent.
    if (Clock::now() < wait_until && close_notify_.WaitUntil(wait_until)) return ErrShutdown();
  }
  auto client = DialMemdClient(address);
  if (!client.ok()) {
    std::lock_guard lock(server_failures_lock_);
    server_failures_[address] = Clock::now();
  }
  return client;
}

// --- The applier ---

void AgentCore::StartApplier() {
  // The applier holds the agent only weakly between configurations, so that dropping the
  // agent is never held up by its own thread.
  std::weak_ptr<AgentCore> weak = weak_from_this();
  applier_thread_ = std::thread([weak] {
    for (;;) {
      std::shared_ptr<AgentCore> a = weak.lock();
      if (!a) return;
      std::optional<CfgBucket> item;
      {
        std::unique_lock lock(a->applier_mu_);
        // Wake up now and then to notice that the agent went away.
        a->applier_cv_.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return a->applier_stop_ || !a->applier_queue_.empty(); });
        if (a->applier_queue_.empty()) {
          if (a->applier_stop_) return;
          continue;
        }
        item = std::move(a->applier_queue_.front());
        a->applier_queue_.pop_front();
        a->applier_busy_ = true;
      }
      a->UpdateConfigNow(item);
      {
        std::lock_guard lock(a->applier_mu_);
        a->applier_busy_ = false;
      }
      a->applier_cv_.notify_all();
    }
  });
}

void AgentCore::UpdateConfig(std::optional<CfgBucket> config) {
  {
    std::lock_guard lock(applier_mu_);
    if (applier_stop_) return;
    applier_queue_.push_back(std::move(config));
  }
  applier_cv_.notify_all();
}

void AgentCore::WaitApplierIdle() {
  std::unique_lock lock(applier_mu_);
  applier_cv_.wait(lock,
                   [&] { return applier_stop_ || (applier_queue_.empty() && !applier_busy_); });
}

}  // namespace nvkitcore
