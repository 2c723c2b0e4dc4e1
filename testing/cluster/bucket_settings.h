#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testcluster {

// The management-side settings of one bucket, as the REST interface shows them and as the bucket
// create and edit forms change them. Plain value type.
struct AllowedTimePeriod {
  int from_hour = 0;
  int to_hour = 0;
  int from_minute = 0;
  int to_minute = 0;
  bool abort_outside = false;
};

struct AutoCompaction {
  bool parallel_db_and_view = false;
  // 0 means unset; the cluster writes it as "undefined".
  long db_frag_percentage = 0;
  long db_frag_size = 0;
  long view_frag_percentage = 0;
  long view_frag_size = 0;
  double purge_interval = 3;
  std::optional<AllowedTimePeriod> allowed_time_period;
};

struct BucketSettings {
  std::string name;
  std::string bucket_type = "durabin";  // "durabin", "ephemeral" or "memcached"
  std::string sasl_password;
  long proxy_port = 0;
  bool replica_index = false;
  long replica_number = 1;
  long threads_number = 3;
  std::string eviction_policy;  // empty: the type's default
  std::string conflict_resolution = "seqno";
  long ram_quota_mb = 100;
  bool flush_enabled = false;
  double ephemeral_purge_interval = 3;            // ephemeral buckets only
  std::optional<AutoCompaction> auto_compaction;  // absent: the cluster's defaults

  // The eviction policy as shown: the given one, else the type's default.
  std::string EffectiveEvictionPolicy() const;
};

// Field name -> message, the "errors" member of a refused bucket form.
using FormErrors = std::map<std::string, std::string>;

// Form values in arrival order (a key may repeat: "purgeInterval" comes twice for an ephemeral
// bucket with compaction settings).
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Applies a create form (`existing` null) or an edit form of the bucket `existing` and returns the
// resulting settings, or the errors a cluster answers with status 400.
std::pair<BucketSettings, FormErrors> ApplyBucketForm(const FormValues& form,
                                                      const BucketSettings* existing);

// The body of a 400 answer to a refused bucket form.
nlohmann::json FormErrorsBody(const FormErrors& errors);

// Adds the settings members of a bucket object ("name", "bucketType", "quota", "controllers",
// "autoCompactionSettings", ...) to `out`.
void RenderBucketSettings(const BucketSettings& settings, nlohmann::json& out);

// The settings beyond name, type, password and replica count as one JSON object, the form kept
// in a bucket's spec and written in configuration files: "ramQuotaMB", "replicaIndex",
// "threadsNumber", "evictionPolicy", "conflictResolutionType", "flushEnabled", "proxyPort",
// "purgeInterval" (ephemeral) and "autoCompaction" (absent, or an object with
// "parallelDBAndViewCompaction", "databaseFragmentationThreshold" and
// "viewFragmentationThreshold" ({"percentage","size"}, 0 = unset), "purgeInterval" and
// "allowedTimePeriod" ({"fromHour","toHour","fromMinute","toMinute","abortOutside"})).
nlohmann::json SettingsToJson(const BucketSettings& settings);
// The reverse; members that are missing or of another type keep their defaults.
BucketSettings SettingsFromJson(const std::string& name, const std::string& bucket_type,
                                const std::string& password, long replicas,
                                const nlohmann::json& json);

// Bucket names a cluster accepts: letters, digits, "_", ".", "-", "%", at most 100 characters, not
// starting with ".".
bool ValidBucketName(const std::string& name);

}  // namespace testcluster
