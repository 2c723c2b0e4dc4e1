/*
 * Builds an identity bucket mapping, one entry per bucket whose sink name and UUID equal its
 * source name and UUID, in name order.
 */
#include "backup/plan/bucket_mapping.h"

namespace backup::plan {

std::vector<BucketMapping> ClonedBucketMapping(const std::map<std::string, std::string>& buckets) {
  std::vector<BucketMapping> out;
  out.reserve(buckets.size());
  for (const auto& [name, uuid] : buckets) out.push_back(BucketMapping{name, uuid, name, uuid});
  return out;
}

}  // namespace backup::plan
