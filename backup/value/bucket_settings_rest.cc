#include <cmath>
#include <limits>

#include "backup/value/bucket_settings.h"
#include "nvjson/record.h"

namespace backup::value {
namespace {

using utils::Error;

// The cluster's description of one bucket, member by member.
struct Quota {
  int64_t rawRAM = 0;
};
struct Controllers {
  std::string flush;
};
struct BucketOverlay {
  std::string name, bucketType, saslPassword, uuid, evictionPolicy, conflictResolutionType;
  int64_t proxyPort = 0, replicaNumber = 0, threadsNumber = 0;
  bool replicaIndex = false;
  double purgeInterval = 0;
  Quota quota;
  Controllers controllers;
  nvjson::RawValue autoCompactionSettings;  // empty when the member is missing
};

// The bucket's own auto-compaction settings, read from the raw member.
struct Threshold {
  nvjson::Value percentage;
  nvjson::Value size;
};
struct CompactionOverlay {
  bool parallelDBAndViewCompaction = false;
  nvjson::RawValue allowedTimePeriod;
  Threshold databaseFragmentationThreshold;
  Threshold viewFragmentationThreshold;
};

using nvjson::Field;

const nvjson::Fields<Quota>& JsonFields(const Quota*) {
  static const nvjson::Fields<Quota> fields{Field("rawRAM", &Quota::rawRAM)};
  return fields;
}

const nvjson::Fields<Controllers>& JsonFields(const Controllers*) {
  static const nvjson::Fields<Controllers> fields{Field("flush", &Controllers::flush)};
  return fields;
}

const nvjson::Fields<BucketOverlay>& JsonFields(const BucketOverlay*) {
  using O = BucketOverlay;
  static const nvjson::Fields<O> fields{
      Field("name", &O::name),
      Field("bucketType", &O::bucketType),
      Field("saslPassword", &O::saslPassword),
      Field("proxyPort", &O::proxyPort),
      Field("replicaIndex", &O::replicaIndex),
      Field("uuid", &O::uuid),
      Field("replicaNumber", &O::replicaNumber),
      Field("threadsNumber", &O::threadsNumber),
      Field("evictionPolicy", &O::evictionPolicy),
      Field("conflictResolutionType", &O::conflictResolutionType),
      Field("purgeInterval", &O::purgeInterval),
      Field("quota", &O::quota),
      Field("controllers", &O::controllers),
      Field("autoCompactionSettings", &O::autoCompactionSettings)};
  return fields;
}

const nvjson::Fields<Threshold>& JsonFields(const Threshold*) {
  static const nvjson::Fields<Threshold> fields{Field("percentage", &Threshold::percentage),
                                                Field("size", &Threshold::size)};
  return fields;
}

const nvjson::Fields<CompactionOverlay>& JsonFields(const CompactionOverlay*) {
  using O = CompactionOverlay;
  static const nvjson::Fields<O> fields{
      Field("parallelDBAndViewCompaction", &O::parallelDBAndViewCompaction),
      Field("allowedTimePeriod", &O::allowedTimePeriod),
      Field("databaseFragmentationThreshold", &O::databaseFragmentationThreshold),
      Field("viewFragmentationThreshold", &O::viewFragmentationThreshold)};
  return fields;
}

// A threshold is the number truncated toward zero; anything else ("undefined") is 0.
int64_t ThresholdValue(const nvjson::Value& v) {
  if (!v.is_number()) return 0;
  double d = std::trunc(v.as_double());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

const nvjson::Fields<AllowedTimePeriodSettings>& JsonFields(const AllowedTimePeriodSettings*) {
  using S = AllowedTimePeriodSettings;
  static const nvjson::Fields<S> fields{
      Field("fromHour", &S::FromHour), Field("toHour", &S::ToHour),
      Field("fromMinute", &S::FromMinute), Field("toMinute", &S::ToMinute),
      Field("abortOutside", &S::AbortOutside)};
  return fields;
}

utils::Result<BucketSettings> UnmarshalBucketSettingsFromRest(std::string_view msg) {
  BucketOverlay o;
  if (Error err = nvjson::DecodeRecord(msg, &o)) return err;

  BucketSettings s;
  s.Name = o.name;
  s.BucketType = o.bucketType;
  s.Password = o.saslPassword;
  s.ProxyPort = o.proxyPort;
  s.ReplicaIndex = o.replicaIndex;
  s.UUID = o.uuid;
  s.ReplicaNumber = o.replicaNumber;
  s.ThreadsNumber = o.threadsNumber;
  s.EvictionPolicy = o.evictionPolicy;
  s.ConflictRes = o.conflictResolutionType;
  s.RAMQuota = o.quota.rawRAM / 1048576;
  s.FlushEnabled = !o.controllers.flush.empty();

  if (s.BucketType == "ephemeral") {
    s.EphemeralPurgeInterval = o.purgeInterval;
    return s;
  }

  // Only the literal false means "no bucket-specific settings": anything else, null
  // and a missing member included, is read as settings (the error is of no interest).
  bool has_settings = true;
  (void)nvjson::DecodeRecord(o.autoCompactionSettings.text, &has_settings);
  if (!has_settings) return s;

  // A missing member is empty input, which does not decode.
  CompactionOverlay ac;
  if (Error err = nvjson::DecodeRecord(o.autoCompactionSettings.text, &ac)) return err;

  auto settings = std::make_shared<AutoCompactionSettings>();
  settings->ParallelDBAndViewCompaction = ac.parallelDBAndViewCompaction;
  settings->PurgeInterval = o.purgeInterval;
  settings->DBFragThreshold = {ThresholdValue(ac.databaseFragmentationThreshold.percentage),
                               ThresholdValue(ac.databaseFragmentationThreshold.size)};
  settings->ViewFragThreshold = {ThresholdValue(ac.viewFragmentationThreshold.percentage),
                                 ThresholdValue(ac.viewFragmentationThreshold.size)};
  if (!ac.allowedTimePeriod.empty()) {
    auto window = std::make_shared<AllowedTimePeriodSettings>();
    if (Error err = nvjson::DecodeRecord(ac.allowedTimePeriod.text, window.get())) return err;
    settings->AllowedTimePeriod = std::move(window);
  }
  s.ACSettings = std::move(settings);
  return s;
}

}  // namespace backup::value
