#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backup/norvelle/errors.h"
#include "backup/norvelle/node.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/utils/tls_client_config.h"
#include "backup/value/bucket_settings.h"
#include "backup/value/definitions.h"
#include "backup/value/restrictions.h"

namespace backup::norvelle {

// One request to the cluster's REST interface.
struct RestRequest {
  std::string method = "GET";
  std::string url;
  std::string body;          // sent when not empty or when the method is not GET
  std::string content_type;  // the Content-Type header; none when empty
};

// The bounds of every REST request: the time to connect, the time without a byte
// received after which a request is given up, and the size of an answer's body. Any of
// them ends the request with a RestClientError that says which.
struct RestLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(2)};
  size_t max_answer = size_t{64} << 20;
};

// A whole answer: its status and body, read completely before it is returned.
struct RestResponse {
  int status = 0;
  std::string body;
};

// RestClient is the tools' client of the cluster's REST management interface and of the
// views, index and full-text services. Every request carries Basic authentication, is
// sent once (no retry, redirects followed up to 10 times and never with the credentials
// to another host), is bounded by RestLimits (no overall time limit: a request that keeps
// receiving may take as long as it needs) and is logged as "(Rest) <method> <url>
// <status>" once answered. Refused statuses become HttpError; the other failures are the types of
// errors.h.
//
// Built once by a job constructor and shared by the sink or source; immutable after
// construction, so any thread may call any operation at the same time (each request has
// its own transfer handle). Passwords never reach a log line or an error text.
class RestClient {
 public:
  // `host`: the cluster address with scheme, host and port ("https://h:18091"); every
  // management URL is host followed by a path. `tls`: the trusted roots and the switch
  // that turns verification off; nullptr for the system's defaults.
  RestClient(std::string host, std::string username, std::string password,
             std::shared_ptr<const utils::TlsClientConfig> tls = nullptr);

  const std::string& host() const { return host_; }
  // The cluster address uses https (scheme compared without regard to case).
  bool secure() const { return secure_; }

  // How long CreateBucket/EditBucket wait for every node to report the bucket healthy,
  // and the pause between two readiness reads (defaults: 5 minutes, 1 second). For
  // set-up only, before the client is shared.
  void SetReadinessWait(std::chrono::milliseconds limit, std::chrono::milliseconds interval);
  // The request bounds (defaults: RestLimits{}). For set-up only, before the client is
  // shared.
  void SetLimits(const RestLimits& limits);

  // ---- requests ----
  utils::Result<RestResponse> ExecuteGet(const std::string& url) const;
  // Sends `request` with Basic authentication; a URL that does not parse is a
  // RestClientError.
  utils::Result<RestResponse> ExecuteRequest(const RestRequest& request) const;

  // ---- nodes and services ----
  // The node-services answer; nodes without a host name get the cluster address's host.
  utils::Result<std::vector<Node>> GetClusterNodes() const;
  // "norvelle://h:p" or "norvelles://h:p" of the first node with a data-service port.
  utils::Result<std::string> KvHost() const;
  // "http(s)://h:p" of the first node offering the service; ServiceNotAvailableError
  // ("views", "indexer", "full text") when none does in the client's mode.
  utils::Result<std::string> ViewsHost() const;
  utils::Result<std::string> IndexerHost() const;
  utils::Result<std::string> FullTextHost() const;

  // ---- buckets and version ----
  utils::Result<std::vector<value::BucketSettings>> GetBucketsSettings() const;
  // BucketNotFoundError when no bucket has exactly that name.
  utils::Result<value::BucketSettings> GetBucketSettings(const std::string& bucket) const;
  // Both post the settings' form and then wait until every node reports the bucket
  // "healthy" (bounded by the readiness wait).
  utils::Error CreateBucket(const std::string& bucket, const value::BucketSettings& settings) const;
  utils::Error EditBucket(const std::string& bucket, const value::BucketSettings& settings) const;
  // The lowest node version (compared as dotted numbers), whether a node reported a lower
  // version than one before it, and every node's full version text.
  utils::Result<value::ServerVersion> GetVersion() const;

  // ---- definitions ----
  // Design-document ids must be "_design/<name>".
  utils::Error PutViews(const std::string& bucket, const std::vector<value::DDoc>& ddocs) const;
  utils::Error PostGSI(const std::shared_ptr<value::GSIIndexes>& definitions,
                       const std::string& bucket) const;
  utils::Error PostFullTextIndexes(const std::vector<value::FullTextIndex>& indexes) const;
  // Reads of the export: a service that no node runs gives no definitions and no error.
  utils::Result<std::vector<value::DDoc>> GetViews(const std::string& bucket) const;
  utils::Result<std::shared_ptr<value::GSIIndexes>> GetGSI(const std::string& bucket) const;
  utils::Result<std::vector<value::FullTextIndex>> FullTextIndexes(const std::string& bucket) const;

 private:
  enum class Service { kKv, kViews, kIndexer, kFullText };
  utils::Result<std::string> ServiceHost(Service service) const;
  utils::Error PostBucket(const std::string& url, const std::string& bucket,
                          const value::BucketSettings& settings) const;
  bool IsBucketReady(const std::string& bucket) const;
  // A JSON body sent by `method` to `url`; the answer is discarded.
  utils::Error SendJson(const std::string& method, const std::string& url, std::string body) const;

  std::string host_;
  std::string username_;
  std::string password_;
  std::shared_ptr<const utils::TlsClientConfig> tls_;
  bool secure_ = false;
  RestLimits limits_;
  std::chrono::milliseconds readiness_limit_{std::chrono::minutes(5)};
  std::chrono::milliseconds readiness_interval_{std::chrono::seconds(1)};
};

}  // namespace backup::norvelle
