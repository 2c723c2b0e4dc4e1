#pragma once

#include <map>
#include <string>
#include <vector>

namespace backup::plan {

// Which source bucket goes to which sink bucket.
struct BucketMapping {
  std::string SrcBucket;
  std::string SrcUUID;
  std::string SnkBucket;
  std::string SnkUUID;
};

// One mapping per entry of `buckets` (name to UUID text), each bucket to itself,
// in the dictionary's order.
std::vector<BucketMapping> ClonedBucketMapping(const std::map<std::string, std::string>& buckets);

}  // namespace backup::plan
