#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/data_callbacks.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/value/bucket_settings.h"
#include "backup/value/data_range.h"
#include "backup/value/definitions.h"
#include "backup/value/restrictions.h"

namespace backup::plan {

class Plan;

// Sink takes what a source describes. The plan calls it from the one thread that
// runs the plan; only the data callbacks it hands out are called from other threads.
class Sink {
 public:
  virtual ~Sink() = default;

  virtual utils::Error BucketConfig(const std::string& bucket, const std::string& uuid,
                                    bool allowCreate,
                                    std::shared_ptr<value::BucketSettings> settings) = 0;
  virtual utils::Error ClusterComplete() = 0;
  // The plan always passes an empty value.
  virtual utils::Error ClusterConfig(const std::any& config) = 0;
  // Stores the ranges that the following GetDataRange returns.
  virtual utils::Error DataRange(const std::string& bucket, const std::string& uuid,
                                 const value::DataRanges& ranges) = 0;
  virtual utils::Error FullText(const std::string& bucket, const std::string& uuid,
                                const std::vector<value::FullTextIndex>& indexes) = 0;
  virtual utils::Error GSI(const std::string& bucket, const std::string& uuid,
                           std::shared_ptr<value::GSIIndexes> indexes) = 0;
  virtual utils::Result<std::shared_ptr<DataCallbacks>> GetDataCallbacks(
      const std::string& bucket, const std::string& uuid) = 0;
  virtual utils::Result<value::DataRanges> GetDataRange(const std::string& bucket,
                                                        const std::string& uuid) = 0;
  virtual utils::Error Query(const std::string& bucket, const std::string& uuid,
                             const std::vector<value::ZQLQuery>& queries) = 0;
  virtual utils::Error Restrictions(const std::string& bucket, const std::string& uuid,
                                    std::shared_ptr<value::Restrictions> restrictions) = 0;
  // Called after every step that finishes, so a sink could record progress.
  virtual utils::Error UpdatePlan(Plan& plan) = 0;
  // The sink may replace or edit the list in place.
  virtual utils::Error Views(const std::string& bucket, const std::string& uuid,
                             std::vector<value::DDoc>& ddocs) = 0;
};

}  // namespace backup::plan
