/*
 * Builds a Cluster from a connection string and opens buckets on it. Each bucket gets an agent
 * configuration copied from the cluster's template and an authenticator bound to that bucket. The
 * cluster keeps weak references to its buckets and a prepared-statement cache behind one
 * read-write lock, while each bucket keeps its cluster alive through a shared pointer.
 * Bucket::Close removes itself through Forget before closing its agent, and Cluster::Close
 * repeatedly closes the front bucket until none is left. A query picks a random query endpoint,
 * uses the shorter of the bucket's and the cluster's time-outs, and takes credentials from the
 * cluster authenticator or the bucket's own password.
 */
#include "nvkit/cluster.h"

#include <opentracing/noop.h>

#include <charconv>
#include <limits>
#include <optional>
#include <random>

#include "nvconnstr/conn_spec.h"
#include "nvkit/errors.h"
#include "nvkit/logging.h"
#include "nvkit/zql_exec.h"

namespace nvkit {
namespace {

using backup::utils::NewError;

// A decimal integer of milliseconds (an optional sign, then digits only) as a
// duration; values beyond the range saturate.
std::optional<Duration> ParseMillis(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or empty text is not a number; from_chars also rejects a second sign after the one
  // stripped above.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text, as in "1.5" or "1s", is refused rather than ignored.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;  // beyond a 64-bit integer, as the option's parser refuses it
  }
  // Milliseconds above this would overflow int64 nanoseconds once converted: 9223372036854775807
  // ms exceeds 9223372036854, so it saturates to Duration::max() instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000;
  const std::int64_t ms = static_cast<std::int64_t>(value);
  if (ms > kMax) {
    return negative ? Duration::min() : Duration::max();
  }
  return std::chrono::milliseconds(negative ? -ms : ms);
}

// The last value of a repeated option, if the option is there.
std::optional<std::string> LastOption(const nvconnstr::ConnSpec& spec, const std::string& name) {
  if (!spec.Options) return std::nullopt;
  auto it = spec.Options->find(name);
  // An option that is present but has no values counts as absent.
  if (it == spec.Options->end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::mt19937_64& Random() {
  // Each thread has its own generator, seeded once, so picking an endpoint needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

Result<std::shared_ptr<Cluster>> Connect(std::string_view connstr) {
  Result<nvconnstr::ConnSpec> spec = nvconnstr::Parse(connstr);
  if (!spec.ok()) return spec.error();
  // The spec is parsed here only for the bucket check and the time-out options; the agent fields
  // come from FromConnStr below.
  if (!spec->Bucket.empty()) {
    return NewError("Connection string passed to Connect() must not have any bucket specified!");
  }

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Cluster> cluster(new Cluster());
  nvkitcore::AgentConfig& config = cluster->agent_config_;
  // These defaults are set before FromConnStr reads the same string into the configuration.
  config.UserString = "nvkit/" + std::string(kClientVersion);
  config.ConnectTimeout = std::chrono::seconds(60);
  config.ServerConnectTimeout = std::chrono::seconds(7);
  config.NmvRetryDelay = std::chrono::milliseconds(100);
  config.UseKvErrorMaps = true;
  config.UseDurations = true;
  config.NoRootTraceSpans = true;
  config.Tracer = opentracing::MakeNoopTracer();
  if (Error err = config.FromConnStr(connstr)) return err;

  // Only the last repeated value counts, so "zql_timeout=100&zql_timeout=x" fails.
  if (auto value = LastOption(*spec, "zql_timeout")) {
    auto timeout = ParseMillis(*value);
    if (!timeout) return NewError("zql_timeout option must be a number");
    cluster->zql_timeout_ = *timeout;
  }
  if (auto value = LastOption(*spec, "fts_timeout")) {
    auto timeout = ParseMillis(*value);
    if (!timeout) return NewError("fts_timeout option must be a number");
    cluster->fts_timeout_ = *timeout;
  }
  return cluster;
}

Cluster::~Cluster() = default;

Result<nvkitcore::AgentConfig> Cluster::MakeAgentConfig(const std::string& bucket,
                                                        const std::string& password,
                                                        bool force_mt) const {
  // Client certificates and a CertAuthenticator must come together, and an authenticator excludes
  // a bucket password; with no authenticator at all, client certificates are refused too.
  const bool client_certs =
      agent_config_.TlsConfig && !agent_config_.TlsConfig->ClientCertChain.empty();
  std::shared_ptr<const Authenticator> auth = auth_;
  const bool cert_auth = dynamic_cast<const CertAuthenticator*>(auth.get()) != nullptr;
  if (client_certs && !cert_auth) return ErrMixedCertAuthentication();
  if (!auth) {
    // Without an authenticator, the bucket password is served through a one-bucket
    // ClusterAuthenticator with an empty cluster user, so requests for this bucket get (bucket,
    // password).
    BucketAuthenticatorMap buckets;
    buckets[bucket] = BucketAuthenticator{password};
    auth = std::make_shared<const ClusterAuthenticator>(std::move(buckets), "", "");
  } else {
    if (!password.empty()) return ErrMixedAuthentication();
    if (cert_auth && !client_certs) return ErrMixedCertAuthentication();
  }
  // The template is copied, so the per-bucket fields never reach the cluster's own configuration.
  nvkitcore::AgentConfig config = agent_config_;
  config.BucketName = bucket;
  config.Password = password;
  // The wrapper pins every agent request to this bucket.
  config.Auth = std::make_shared<CoreAuthWrapper>(std::move(auth), bucket);
  config.UseMutationTokens = force_mt;
  return config;
}

Result<std::shared_ptr<Bucket>> Cluster::OpenBucket(const std::string& bucket,
                                                    const std::string& password) {
  Result<nvkitcore::AgentConfig> config = MakeAgentConfig(bucket, password, false);
  if (!config.ok()) return config.error();
  auto agent = nvkitcore::CreateAgent(*config);
  if (!agent.ok()) return agent.error();

  // The bucket is listed only once its agent exists, so a failed open leaves the cluster's list
  // unchanged.
  std::shared_ptr<Bucket> b(new Bucket());
  b->cluster_ = shared_from_this();
  b->name_ = bucket;
  b->password_ = password;
  b->client_ = std::move(*agent);
  b->mt_enabled_ = config->UseMutationTokens;
  // Falling back to a noop tracer keeps tracer_ non-null for ExecuteZqlQuery's spans.
  b->tracer_ = config->Tracer ? config->Tracer : opentracing::MakeNoopTracer();
  b->transcoder_ = std::make_unique<DefaultTranscoder>();
  b->http_.tls = config->TlsConfig;
  {
    std::unique_lock lock(cluster_lock_);
    bucket_list_.push_back(b);
  }
  return b;
}

void Cluster::Forget(const Bucket* bucket) {
  std::unique_lock lock(cluster_lock_);
  for (auto it = bucket_list_.begin(); it != bucket_list_.end();) {
    auto held = it->lock();
    // Expired entries are dropped in the same pass that removes the bucket matched by address.
    if (!held || held.get() == bucket) {
      it = bucket_list_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<Bucket>> Cluster::RandomBucket() {
  std::shared_lock lock(cluster_lock_);
  // Entries are in opening order, so this returns the oldest bucket still alive.
  for (const auto& weak : bucket_list_) {
    if (auto b = weak.lock()) return b;
  }
  return ErrNoOpenBuckets();
}

Error Cluster::Close() {
  Error last;
  // The lock is held only while picking a bucket, because Bucket::Close calls Forget, which takes
  // the same lock. Forget also removes that bucket from the list, so each round moves on; the
  // round count bounds the loop.
  for (int round = 0; round < 1024; ++round) {
    std::shared_ptr<Bucket> bucket;
    {
      std::unique_lock lock(cluster_lock_);
      while (!bucket_list_.empty() && !bucket) {
        bucket = bucket_list_.front().lock();
        if (!bucket) bucket_list_.erase(bucket_list_.begin());
      }
    }
    if (!bucket) break;
    Error err = bucket->Close();
    // Errors whose cause is a shut-down one are neither logged nor returned.
    if (err && !nvkitcore::ErrorCause(err).Is(nvkitcore::ErrShutdown())) {
      LogWarnf("Failed to close a bucket in cluster close: {}", err.Message());
      last = err;
    }
  }
  {
    std::unique_lock lock(cluster_lock_);
    // Dropping the tracer ends the cluster's hold on it; open buckets keep their own shared
    // copies.
    agent_config_.Tracer.reset();
  }
  return last;
}

std::shared_ptr<const ZqlCache> Cluster::CachedStatement(const std::string& statement) const {
  std::shared_lock lock(cluster_lock_);
  auto it = query_cache_.find(statement);
  // A miss gives nullptr; entries are shared, so a caller's copy outlives a later replacement.
  return it == query_cache_.end() ? nullptr : it->second;
}

void Cluster::StoreStatement(const std::string& statement, std::shared_ptr<const ZqlCache> entry) {
  std::unique_lock lock(cluster_lock_);
  // A second store for the same statement replaces the first.
  query_cache_[statement] = std::move(entry);
}

Bucket::~Bucket() = default;

Error Bucket::Close() {
  cluster_->Forget(this);
  return client_->Close();
}

Result<std::string> Bucket::GetZqlEp() const {
  std::vector<std::string> eps = client_->ZqlEps();
  // The empty case is checked first because eps.size() - 1 would wrap around for an empty list.
  if (eps.empty()) return NewClientError("No available ZQL nodes.");
  std::uniform_int_distribution<size_t> pick(0, eps.size() - 1);
  return eps[pick(Random())];
}

Result<std::unique_ptr<QueryResults>> Bucket::ExecuteZqlQuery(const ZqlQuery& query,
                                                              const QueryParams& params) {
  std::unique_ptr<opentracing::Span> span = tracer_->StartSpan("ExecuteSearchQuery");
  span->SetTag("norvelle.service", "zql");
  auto results = DoZqlQuery(span->context(), query, params);
  // The span is finished whatever the result, and the result is then passed on.
  span->Finish();
  return results;
}

Result<std::unique_ptr<QueryResults>> Bucket::DoZqlQuery(const opentracing::SpanContext& trace,
                                                         const ZqlQuery& query,
                                                         const QueryParams& params) {
  Result<std::string> endpoint = GetZqlEp();
  if (!endpoint.ok()) return endpoint.error();

  ZqlRequestTarget target;
  target.endpoint = std::move(*endpoint);
  // The shorter time-out wins: a bucket's 75 s against a cluster's zql_timeout=500 gives 500 ms.
  target.timeout = std::min(zql_timeout_, cluster_->ZqlTimeout());
  target.client = &http_;
  target.tracer = tracer_.get();
  // The authenticator is read at query time, so one set after the bucket was opened applies here.
  if (const auto& auth = cluster_->authenticator()) {
    AuthCredsRequest request{ServiceType::kZql, target.endpoint, name_};
    auto creds = auth->Credentials(request);
    if (!creds.ok()) return creds.error();
    target.creds = std::move(*creds);
  } else {
    // Without an authenticator, the bucket's own name and password are sent.
    target.creds = {{name_, password_}};
  }
  return RunZqlQuery(*cluster_, target, &trace, query, params);
}

}  // namespace nvkit
