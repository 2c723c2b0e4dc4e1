#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/dataset.h"
#include "backup/jsondata/dataset_address.h"
#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/key_function.h"
#include "backup/plan/source.h"
#include "backup/utils/read_ahead_budget.h"

namespace backup::csvdata {

// "Invalid scheme error for `%s`, expected %s": the CSV dataset's address
// follows the rules of every reader of one file.
using InvalidSchemeError = jsondata::InvalidSchemeError;

struct CsvOptions {
  char32_t field_separator = ',';
  uint64_t limit_rows = 0;  // 0: no limit
  uint64_t skip_rows = 0;
  bool infer_types = false;
  bool omit_empty = false;
  int threads = 1;
  size_t buffer_size = 4096;  // of the file reader
  size_t batch_rows = 500;    // rows handed to a loader at a time
  jsondata::RecordLimits limits;
  // The budget the rows are paid from, borrowed: the import job's, which outlives the
  // source. None: the data step has its own of the import's capacities.
  utils::ReadAheadBudget* budget = nullptr;
};

// CsvSource is the transfer source of the import's `csv` sub-command: one CSV
// file whose first row names the fields. Its data step reads rows on the
// plan's thread and hands them over in batches, each paid for with a share of the
// budget (a document per row, and the bytes its JSON will take) before it is queued,
// while `threads` loader threads turn them into JSON documents, key them and hand
// them on, each with its part of the share. It reads the file it is given, opened
// already (jsondata::Dataset), once: a second data step fails with
// jsondata::DatasetReadError(). The plan calls it from one thread.
class CsvSource final : public plan::Source {
 public:
  CsvSource(std::string bucket, std::unique_ptr<jsondata::InputFile> file,
            jsondata::KeyFunction keygen, CsvOptions options)
      : bucket_(std::move(bucket)),
        file_(std::move(file)),
        keygen_(std::move(keygen)),
        options_(options) {}

  utils::Result<std::shared_ptr<value::BucketSettings>> BucketConfig(const std::string&,
                                                                     const std::string&) override {
    return std::shared_ptr<value::BucketSettings>();
  }
  utils::Error ClusterComplete() override {
    complete_ = true;
    return {};
  }
  utils::Error ClusterConfig() override { return {}; }
  utils::Error Data(const std::string& bucket, const std::string& uuid,
                    const value::DataRanges& ranges,
                    std::shared_ptr<plan::DataCallbacks> callbacks) override;
  utils::Result<std::vector<value::FullTextIndex>> FullText(const std::string&,
                                                            const std::string&) override {
    return std::vector<value::FullTextIndex>();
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
    return std::vector<value::ZQLQuery>();
  }
  utils::Result<std::shared_ptr<value::Restrictions>> Restrictions(const std::string&,
                                                                   const std::string&) override;
  plan::ClusterStats Stats() override { return {}; }
  utils::Result<std::vector<value::DDoc>> Views(const std::string&, const std::string&) override {
    return std::vector<value::DDoc>();
  }

  bool complete() const { return complete_; }

 private:
  std::string bucket_;
  std::unique_ptr<jsondata::InputFile> file_;
  jsondata::KeyFunction keygen_;
  CsvOptions options_;
  bool complete_ = false;
};

// Builds the source over the file of `dataset` (jsondata::Dataset::OpenFile),
// which it takes; the key expression is parsed here.
utils::Result<std::unique_ptr<CsvSource>> CreateCsvSource(
    std::unique_ptr<jsondata::Dataset> dataset, const std::string& key_expr,
    const std::string& bucket, const CsvOptions& options);

}  // namespace backup::csvdata
