#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/data_callbacks.h"
#include "backup/plan/stats.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/value/bucket_settings.h"
#include "backup/value/data_range.h"
#include "backup/value/definitions.h"
#include "backup/value/restrictions.h"

namespace backup::plan {

// Source describes and streams a cluster's or a file's content. The plan calls it
// from the one thread that runs the plan; a bucket is a name and its UUID text
// (empty when there is none). Results that "may be absent" are null shared_ptrs.
class Source {
 public:
  virtual ~Source() = default;

  virtual utils::Result<std::shared_ptr<value::BucketSettings>> BucketConfig(
      const std::string& bucket, const std::string& uuid) = 0;
  virtual utils::Error ClusterComplete() = 0;
  virtual utils::Error ClusterConfig() = 0;
  // Pushes the bucket's documents into `callbacks` (possibly from the source's own
  // threads) and closes them before returning.
  virtual utils::Error Data(const std::string& bucket, const std::string& uuid,
                            const value::DataRanges& ranges,
                            std::shared_ptr<DataCallbacks> callbacks) = 0;
  virtual utils::Result<std::vector<value::FullTextIndex>> FullText(const std::string& bucket,
                                                                    const std::string& uuid) = 0;
  virtual utils::Result<std::shared_ptr<value::GSIIndexes>> GSI(const std::string& bucket,
                                                                const std::string& uuid) = 0;
  virtual utils::Result<value::DataRanges> LatestSeqnos(const std::string& bucket,
                                                        const std::string& uuid) = 0;
  // Bucket name to bucket UUID text. Not called by the plan.
  virtual utils::Result<std::map<std::string, std::string>> ListBuckets() = 0;
  virtual utils::Result<std::vector<value::ZQLQuery>> Query(const std::string& bucket,
                                                            const std::string& uuid) = 0;
  virtual utils::Result<std::shared_ptr<value::Restrictions>> Restrictions(
      const std::string& bucket, const std::string& uuid) = 0;
  virtual ClusterStats Stats() = 0;
  virtual utils::Result<std::vector<value::DDoc>> Views(const std::string& bucket,
                                                        const std::string& uuid) = 0;
};

}  // namespace backup::plan
