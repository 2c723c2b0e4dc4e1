#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testcluster {

// Switches a test turns to make the HTTP side misbehave. Atomic fields: set from any thread.
struct RestFaults {
  std::atomic<bool> refuse_auth{false};     // every request answered 401
  std::atomic<bool> forbid_buckets{false};  // bucket reads and writes answered 403
  std::atomic<int> delay_ms{0};             // every answer waits this long first
  std::atomic<bool> hang{false};            // answers never sent while set (until stop)
  std::atomic<int> held{0};                 // requests held by `hang` now
  std::atomic<int> warmup_reads{0};         // a created/edited bucket reports "warmup" this often
  std::atomic<int> stream_max_configs{0};   // > 0: a configuration stream ends after this many
  std::atomic<bool> hide_terse_stream{false};   // "bs" answers 404, as older clusters do
  std::atomic<bool> hide_bucket_stream{false};  // both stream paths answer 404
  std::atomic<int> query_error_code{0};         // > 0: every statement fails with this code
  std::atomic<int> query_http_status{0};        // > 0: query answers use this status, no error list
  std::atomic<int> created_bucket_partitions{1024};  // partitions of buckets created over REST
};

// RestState: what only the HTTP side of the emulated cluster keeps beside the Cluster model: view
// design documents, secondary-index metadata, full-text index definitions, readiness countdowns,
// the query requests received and the HTTP fault switches (the model's own switches
// refuse_rest_auth and missing_buckets apply too). Thread-safe: every
// listener thread and the test's thread may call any member. Owned by TestCluster (shared with
// every HTTP listener).
class RestState {
 public:
  RestFaults faults;

  // Readiness: a bucket reports "warmup" for the next `reads` readiness reads.
  void StartWarmup(const std::string& bucket, int reads);
  // Consumes one read: true while the bucket is still warming up.
  bool WarmingUp(const std::string& bucket);
  // The same without consuming a read.
  bool IsWarmingUp(const std::string& bucket) const;

  // A cluster UUID, fixed for the life of the state.
  const std::string& cluster_uuid() const { return cluster_uuid_; }

  // Design documents by id ("_design/x"); the body is the document's JSON text exactly as PUT
  // ({"views":{...}}), so numbers of any size come back digit for digit.
  struct DesignDoc {
    std::string id;
    std::string rev;
    std::string body;
  };
  void PutDesignDoc(const std::string& bucket, const std::string& id, const std::string& body);
  std::vector<DesignDoc> DesignDocs(const std::string& bucket) const;

  // Secondary-index definitions of a bucket (objects as the index service shows them).
  void AddIndexDefinition(const std::string& bucket, const nlohmann::json& definition);
  std::vector<nlohmann::json> IndexDefinitions(const std::string& bucket) const;
  bool HasIndex(const std::string& bucket, const std::string& name) const;
  bool RemoveIndex(const std::string& bucket, const std::string& name);
  // Marks deferred indexes of a bucket as built; false names the first unknown one in *missing.
  bool BuildIndexes(const std::string& bucket, const std::vector<std::string>& names,
                    std::string* missing);

  // Full-text index definitions by name: each definition's JSON text exactly as PUT.
  void PutFullTextIndex(const std::string& name, const std::string& definition);
  std::map<std::string, std::string> FullTextIndexes() const;

  // Query statements received, in order (whole request bodies as JSON).
  void LogQuery(const nlohmann::json& request);
  std::vector<nlohmann::json> Queries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> warmup_;
  std::map<std::string, std::map<std::string, DesignDoc>> ddocs_;
  std::map<std::string, std::vector<nlohmann::json>> indexes_;
  std::map<std::string, std::string> fts_;
  std::vector<nlohmann::json> queries_;
  long ddoc_rev_ = 0;
  const std::string cluster_uuid_ = NewUuid();
  static std::string NewUuid();
};

}  // namespace testcluster
