#include "backup/value/bucket_settings.h"

namespace backup::value {
namespace {

bool SameTimePeriod(const std::shared_ptr<AllowedTimePeriodSettings>& a,
                    const std::shared_ptr<AllowedTimePeriodSettings>& b) {
  if (a == b || !a || !b) return true;
  return a->AbortOutside == b->AbortOutside && a->FromHour == b->FromHour &&
         a->FromMinute == b->FromMinute && a->ToHour == b->ToHour && a->ToMinute == b->ToMinute;
}

bool SameCompaction(const std::shared_ptr<AutoCompactionSettings>& a,
                    const std::shared_ptr<AutoCompactionSettings>& b) {
  if (a == b || !a || !b) return true;
  return a->ParallelDBAndViewCompaction == b->ParallelDBAndViewCompaction &&
         a->DBFragThreshold.Percentage == b->DBFragThreshold.Percentage &&
         a->DBFragThreshold.Size == b->DBFragThreshold.Size &&
         a->ViewFragThreshold.Percentage == b->ViewFragThreshold.Percentage &&
         a->ViewFragThreshold.Size == b->ViewFragThreshold.Size &&
         a->PurgeInterval == b->PurgeInterval &&
         SameTimePeriod(a->AllowedTimePeriod, b->AllowedTimePeriod);
}

}  // namespace

bool BucketSettings::Equal(const BucketSettings& other) const {
  return Name == other.Name && BucketType == other.BucketType && ProxyPort == other.ProxyPort &&
         ReplicaIndex == other.ReplicaIndex && ReplicaNumber == other.ReplicaNumber &&
         ThreadsNumber == other.ThreadsNumber && EvictionPolicy == other.EvictionPolicy &&
         ConflictRes == other.ConflictRes && FlushEnabled == other.FlushEnabled &&
         SameCompaction(ACSettings, other.ACSettings);
}

}  // namespace backup::value
