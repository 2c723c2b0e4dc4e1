#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/result.h"
#include "backup/value/restrictions.h"
#include "nvjson/record.h"

namespace backup::value {

// The window of the day in which auto-compaction may run.
struct AllowedTimePeriodSettings {
  int64_t FromHour = 0;
  int64_t ToHour = 0;
  int64_t FromMinute = 0;
  int64_t ToMinute = 0;
  bool AbortOutside = false;
};

// A fragmentation threshold; 0 means not set.
struct FragThreshold {
  int64_t Percentage = 0;
  int64_t Size = 0;
};

// A bucket's own auto-compaction settings.
struct AutoCompactionSettings {
  bool ParallelDBAndViewCompaction = false;
  std::shared_ptr<AllowedTimePeriodSettings> AllowedTimePeriod;  // absent: no window set
  FragThreshold DBFragThreshold;
  FragThreshold ViewFragThreshold;
  double PurgeInterval = 0;
};

// One bucket's settings as transfers move them. A plain record; the optional parts
// are shared references, so a copy shares them (they are not changed once built).
struct BucketSettings {
  std::string Name;
  std::string BucketType;  // "durabin", "ephemeral", "memcached", ...
  std::string Password;    // the bucket's SASL password; never written to JSON
  int64_t ProxyPort = 0;
  bool ReplicaIndex = false;
  std::string UUID;
  int64_t ReplicaNumber = 0;
  int64_t ThreadsNumber = 0;
  std::string EvictionPolicy;
  ConflictResolutionType ConflictRes;
  int64_t RAMQuota = 0;  // MiB
  bool FlushEnabled = false;
  double EphemeralPurgeInterval = 0;
  std::shared_ptr<AutoCompactionSettings> ACSettings;  // absent: the bucket has none

  // Whether the two agree on everything a bucket edit can change (password, UUID,
  // RAM quota and the ephemeral purge interval are not compared).
  bool Equal(const BucketSettings& other) const;

  // The application/x-www-form-urlencoded body of the cluster's bucket create and
  // edit requests, keys in ascending byte order.
  std::string FormEncoded() const;
};

// Reads one element of the cluster's bucket list (its raw JSON text). A decoding
// error is returned unchanged.
utils::Result<BucketSettings> UnmarshalBucketSettingsFromRest(std::string_view msg);

// The member table of the time window ("fromHour", "toHour", "fromMinute", "toMinute",
// "abortOutside"), for nvjson's record codec.
const nvjson::Fields<AllowedTimePeriodSettings>& JsonFields(const AllowedTimePeriodSettings*);

}  // namespace backup::value
