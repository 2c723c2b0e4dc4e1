#include <cmath>
#include <limits>

#include "backup/value/bucket_settings.h"
#include "backup/value/json_decode.h"
#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"

namespace backup::value {
namespace {

using utils::Error;

// What the cluster's description of one bucket holds, member by member.
struct BucketOverlay {
  std::string name, bucket_type, sasl_password, uuid, eviction_policy, conflict_res, flush;
  int64_t proxy_port = 0, replica_number = 0, threads_number = 0, raw_ram = 0;
  bool replica_index = false;
  double purge_interval = 0;
  const nvjson::Value* ac_settings = nullptr;  // kept raw; null when the member is missing
};

struct Threshold {
  const nvjson::Value* percentage = nullptr;
  const nvjson::Value* size = nullptr;
};

struct CompactionOverlay {
  bool parallel = false;
  const nvjson::Value* time_period = nullptr;
  Threshold db, view;
};

json::Setter Nested(std::string_view type, std::vector<json::Field> fields) {
  return [type, fields = std::move(fields)](const nvjson::Value& v, const std::string& path) {
    return json::DecodeObject(v, type, path, fields);
  };
}

json::Setter ThresholdOf(Threshold* t) {
  return Nested("value.threshold",
                {{"percentage", json::Raw(&t->percentage)}, {"size", json::Raw(&t->size)}});
}

// A threshold is the number truncated toward zero; anything else ("undefined") is 0.
int64_t ThresholdValue(const nvjson::Value* v) {
  if (!v || !v->is_number()) return 0;
  double d = std::trunc(v->as_double());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

utils::Result<BucketSettings> UnmarshalBucketSettingsFromRest(std::string_view msg) {
  nvjson::Value doc;
  if (Error err = nvjson::Parse(msg, &doc)) return err;

  BucketOverlay o;
  Error err = json::DecodeObject(
      doc, "value.bsOverlay", "",
      {{"name", json::String(&o.name)},
       {"bucketType", json::String(&o.bucket_type)},
       {"saslPassword", json::String(&o.sasl_password)},
       {"proxyPort", json::Int(&o.proxy_port)},
       {"replicaIndex", json::Bool(&o.replica_index)},
       {"uuid", json::String(&o.uuid)},
       {"replicaNumber", json::Int(&o.replica_number)},
       {"threadsNumber", json::Int(&o.threads_number)},
       {"evictionPolicy", json::String(&o.eviction_policy)},
       {"conflictResolutionType", json::String(&o.conflict_res)},
       {"purgeInterval", json::Double(&o.purge_interval)},
       {"quota", Nested("value.quota", {{"rawRAM", json::Int(&o.raw_ram)}})},
       {"controllers", Nested("value.controllers", {{"flush", json::String(&o.flush)}})},
       {"autoCompactionSettings", json::Raw(&o.ac_settings)}});
  if (err) return err;

  BucketSettings s;
  s.Name = o.name;
  s.BucketType = o.bucket_type;
  s.Password = o.sasl_password;
  s.ProxyPort = o.proxy_port;
  s.ReplicaIndex = o.replica_index;
  s.UUID = o.uuid;
  s.ReplicaNumber = o.replica_number;
  s.ThreadsNumber = o.threads_number;
  s.EvictionPolicy = o.eviction_policy;
  s.ConflictRes = o.conflict_res;
  s.RAMQuota = o.raw_ram / 1048576;
  s.FlushEnabled = !o.flush.empty();

  if (s.BucketType == "ephemeral") {
    s.EphemeralPurgeInterval = o.purge_interval;
    return s;
  }

  // Only the literal false means "no bucket-specific settings"; anything else,
  // null and a missing member included, is read as settings.
  if (o.ac_settings && o.ac_settings->is_bool() && !o.ac_settings->as_bool()) return s;
  // A missing member is empty input, which does not decode.
  if (!o.ac_settings) return nvjson::ErrUnexpectedEnd();

  CompactionOverlay ac;
  err = json::DecodeObject(*o.ac_settings, "value.acOverlay", "",
                           {{"parallelDBAndViewCompaction", json::Bool(&ac.parallel)},
                            {"allowedTimePeriod", json::Raw(&ac.time_period)},
                            {"databaseFragmentationThreshold", ThresholdOf(&ac.db)},
                            {"viewFragmentationThreshold", ThresholdOf(&ac.view)}});
  if (err) return err;

  auto settings = std::make_shared<AutoCompactionSettings>();
  settings->ParallelDBAndViewCompaction = ac.parallel;
  settings->PurgeInterval = o.purge_interval;
  settings->DBFragThreshold = {ThresholdValue(ac.db.percentage), ThresholdValue(ac.db.size)};
  settings->ViewFragThreshold = {ThresholdValue(ac.view.percentage), ThresholdValue(ac.view.size)};
  if (ac.time_period) {
    auto tp = std::make_shared<AllowedTimePeriodSettings>();
    err = json::DecodeObject(*ac.time_period, "value.AllowedTimePeriodSettings", "",
                             {{"fromHour", json::Int(&tp->FromHour)},
                              {"toHour", json::Int(&tp->ToHour)},
                              {"fromMinute", json::Int(&tp->FromMinute)},
                              {"toMinute", json::Int(&tp->ToMinute)},
                              {"abortOutside", json::Bool(&tp->AbortOutside)}});
    if (err) return err;
    settings->AllowedTimePeriod = std::move(tp);
  }
  s.ACSettings = std::move(settings);
  return s;
}

}  // namespace backup::value
