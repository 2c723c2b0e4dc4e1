#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/dataset.h"
#include "backup/jsondata/importer.h"
#include "backup/jsondata/key_function.h"
#include "backup/plan/source.h"
#include "backup/utils/read_ahead_budget.h"

namespace backup::jsondata {

// JsonSource is the transfer source of the import's `json` sub-command: one
// input in the "lines", "list" or "sample" format, loaded by `threads` loader
// threads. It owns its importer, which the cluster-complete step closes, and
// borrows the budget its documents are paid from (the job's, which outlives it;
// with none, each reader has its own). The plan calls it from one thread.
class JsonSource final : public plan::Source {
 public:
  JsonSource(std::string bucket, std::unique_ptr<JsonImporter> importer, std::string errors_path,
             KeyFunction key_generator, int threads, utils::ReadAheadBudget* budget)
      : bucket_(std::move(bucket)),
        data_source_(std::move(importer)),
        errors_path_(std::move(errors_path)),
        key_generator_(std::move(key_generator)),
        threads_(threads),
        budget_(budget) {}

  utils::Result<std::shared_ptr<value::BucketSettings>> BucketConfig(
      const std::string& bucket, const std::string& uuid) override {
    return data_source_->BucketSettings(bucket, uuid);
  }
  utils::Error ClusterComplete() override;
  utils::Error ClusterConfig() override { return {}; }
  utils::Error Data(const std::string& bucket, const std::string& uuid,
                    const value::DataRanges& ranges,
                    std::shared_ptr<plan::DataCallbacks> callbacks) override;
  utils::Result<std::vector<value::FullTextIndex>> FullText(const std::string&,
                                                            const std::string&) override {
    return data_source_->FullTextIndexes();
  }
  utils::Result<std::shared_ptr<value::GSIIndexes>> GSI(const std::string&,
                                                        const std::string&) override {
    return std::shared_ptr<value::GSIIndexes>();
  }
  utils::Result<value::DataRanges> LatestSeqnos(const std::string&, const std::string&) override {
    return value::DataRanges();
  }
  utils::Result<std::map<std::string, std::string>> ListBuckets() override {
    return std::map<std::string, std::string>{{bucket_, ""}};
  }
  utils::Result<std::vector<value::ZQLQuery>> Query(const std::string&,
                                                    const std::string&) override {
    return data_source_->Queries();
  }
  utils::Result<std::shared_ptr<value::Restrictions>> Restrictions(const std::string&,
                                                                   const std::string&) override;
  plan::ClusterStats Stats() override { return {}; }
  utils::Result<std::vector<value::DDoc>> Views(const std::string&, const std::string&) override {
    return data_source_->Views();
  }

  bool complete() const { return complete_; }

 private:
  std::string bucket_;
  std::unique_ptr<JsonImporter> data_source_;
  std::string errors_path_;
  KeyFunction key_generator_;
  int threads_;
  utils::ReadAheadBudget* budget_;
  bool complete_ = false;
};

// Opens the dataset at `address` as `format` reads it: the file of a "lines"
// or "list" dataset (Dataset::OpenFile), the sample set of a "sample" one
// (Dataset::OpenSampleSet). Any other format is refused with the error
// CreateJsonSource gives it, before anything is opened.
utils::Result<std::unique_ptr<Dataset>> OpenJsonDataset(const std::string& format,
                                                        const std::string& address);

// Builds the source for `format` ("lines", "list" or "sample") over `dataset`,
// opened for that format (OpenJsonDataset); it takes what the dataset holds. Its
// documents are paid from `budget` (may be null). A sample set's unvisited paths
// are logged here.
utils::Result<std::unique_ptr<JsonSource>> CreateJsonSource(
    std::unique_ptr<Dataset> dataset, const std::string& format, const std::string& key_expr,
    const std::string& bucket, const std::string& errors_path, uint64_t limit_docs,
    uint64_t skip_docs, int threads, utils::ReadAheadBudget* budget = nullptr);

}  // namespace backup::jsondata
