#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"
#include "nvjson/value.h"
#include "nvkit/auth.h"
#include "nvkit/http_client.h"
#include "nvkit/transcoder.h"
#include "nvkit/zql_query.h"
#include "nvkit/zql_results.h"
#include "nvkitcore/agent.h"
#include "nvkitcore/agent_config.h"

namespace nvkit {

using backup::utils::Error;
using backup::utils::Result;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kClientVersion = "v1.3.7";
inline constexpr std::chrono::seconds kDefaultZqlTimeout{75};
inline constexpr std::chrono::seconds kDefaultFtsTimeout{75};

class Bucket;

// A prepared statement of the cluster's cache.
struct ZqlCache {
  std::string name;
  std::string encodedPlan;
};

// Cluster is a connection string turned into an agent configuration template,
// query time-outs, an authenticator, a prepared-statement cache and the buckets
// opened on it. Always owned by shared_ptr (Connect makes it); its buckets refer
// to it. The authenticator is set before the cluster is shared; OpenBucket, the
// cache and Close may then be used from any thread (the bucket list and the cache
// sit behind one read-write lock).
class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The authenticator every bucket opened from now on uses (none after Connect).
  void SetAuthenticator(std::shared_ptr<const Authenticator> auth) { auth_ = std::move(auth); }
  // The only roots the TLS connections of every bucket opened from now on trust, in
  // place of those the connection string names (a cluster without TLS has none to
  // trust). Set, like the authenticator, before the cluster is shared.
  void TrustRoots(std::vector<std::shared_ptr<X509>> roots) {
    if (agent_config_.TlsConfig) agent_config_.TlsConfig->RootCAs = std::move(roots);
  }
  const std::shared_ptr<const Authenticator>& authenticator() const { return auth_; }

  // Creates and bootstraps an agent for `bucket` and wraps it in a Bucket. Fails with
  // ErrMixedAuthentication() for an authenticator together with a bucket password,
  // ErrMixedCertAuthentication() when client certificates and a CertAuthenticator do
  // not come together, or with the agent's creation error.
  Result<std::shared_ptr<Bucket>> OpenBucket(const std::string& bucket,
                                             const std::string& password);
  // Closes every open bucket; the last failure other than a shut-down one.
  Error Close();
  // The first open bucket, or ErrNoOpenBuckets().
  Result<std::shared_ptr<Bucket>> RandomBucket();

  Duration ZqlTimeout() const { return zql_timeout_; }
  Duration FtsTimeout() const { return fts_timeout_; }
  const nvkitcore::AgentConfig& AgentConfigTemplate() const { return agent_config_; }

  // The prepared-statement cache.
  std::shared_ptr<const ZqlCache> CachedStatement(const std::string& statement) const;
  void StoreStatement(const std::string& statement, std::shared_ptr<const ZqlCache> entry);

  // Builds the agent configuration of a bucket (exposed for tests).
  Result<nvkitcore::AgentConfig> MakeAgentConfig(const std::string& bucket,
                                                 const std::string& password, bool force_mt) const;

 private:
  friend Result<std::shared_ptr<Cluster>> Connect(std::string_view connstr);
  friend class Bucket;
  Cluster() = default;
  void Forget(const Bucket* bucket);

  std::shared_ptr<const Authenticator> auth_;
  nvkitcore::AgentConfig agent_config_;
  Duration zql_timeout_ = kDefaultZqlTimeout;
  Duration fts_timeout_ = kDefaultFtsTimeout;
  mutable std::shared_mutex cluster_lock_;
  std::map<std::string, std::shared_ptr<const ZqlCache>> query_cache_;
  // Open buckets in opening order. A bucket keeps its cluster alive, not the other way
  // round, so a bucket dropped without Close leaves no cycle behind.
  std::vector<std::weak_ptr<Bucket>> bucket_list_;
};

// Connects to the cluster a connection string names (without a bucket): parses it,
// builds the agent configuration template and reads the "zql_timeout" and
// "fts_timeout" options (whole milliseconds). Nothing is contacted until a bucket is
// opened.
Result<std::shared_ptr<Cluster>> Connect(std::string_view connstr);

// Bucket is one open bucket: its agent (owned; closed with the bucket), name,
// password, transcoder and time-outs. Owned by shared_ptr; any thread may run
// queries on it at once. After Close its queries fail (no query endpoints).
class Bucket {
 public:
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  const std::string& Name() const { return name_; }
  // Removes the bucket from its cluster and closes its agent; the agent's result.
  Error Close();

  // Runs a query on a query endpoint of the bucket.
  Result<std::unique_ptr<QueryResults>> ExecuteZqlQuery(const ZqlQuery& query,
                                                        const QueryParams& params = {});

  nvkitcore::Agent& agent() { return *client_; }
  Transcoder& transcoder() { return *transcoder_; }
  Duration OpTimeout() const { return op_timeout_; }
  Duration ZqlTimeout() const { return zql_timeout_; }
  bool MutationTokensEnabled() const { return mt_enabled_; }

 private:
  friend class Cluster;
  Bucket() = default;

  // One query endpoint of the agent's current table, picked at random.
  Result<std::string> GetZqlEp() const;
  Result<std::unique_ptr<QueryResults>> DoZqlQuery(const opentracing::SpanContext& trace,
                                                   const ZqlQuery& query,
                                                   const QueryParams& params);

  std::shared_ptr<Cluster> cluster_;
  std::string name_;
  std::string password_;
  std::shared_ptr<nvkitcore::Agent> client_;
  bool mt_enabled_ = false;
  std::shared_ptr<opentracing::Tracer> tracer_;
  std::unique_ptr<Transcoder> transcoder_;
  HttpClient http_;
  Duration op_timeout_ = std::chrono::milliseconds(2500);
  Duration bulk_op_timeout_ = std::chrono::seconds(10);
  Duration dura_timeout_ = std::chrono::seconds(40);
  Duration dura_poll_timeout_ = std::chrono::milliseconds(100);
  Duration view_timeout_ = std::chrono::seconds(75);
  Duration zql_timeout_ = std::chrono::seconds(75);
  Duration fts_timeout_ = std::chrono::seconds(75);
};

}  // namespace nvkit
