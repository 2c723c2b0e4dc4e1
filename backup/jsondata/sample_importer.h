#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/importer.h"
#include "backup/jsondata/samples.h"

namespace backup::jsondata {

// The "sample" format: a zip archive or a folder listed once at creation. It
// keeps the archive open until Close. Called from the plan's thread.
class JsonSampleImporter : public JsonImporter {
 public:
  // A design document or index file whose arrays and objects nest deeper than this
  // is refused before it is decoded (definitions hold a handful of levels).
  static constexpr size_t kMaxDefinitionDepth = 10000;

  JsonSampleImporter(std::string path, uint64_t limit_docs, uint64_t skip_docs,
                     std::shared_ptr<SamplesReader> sample)
      : path_(std::move(path)),
        limit_docs_(limit_docs),
        skip_docs_(skip_docs),
        sample_(std::move(sample)) {}

  utils::Error Close() override { return sample_->Close(); }
  utils::Result<std::shared_ptr<value::BucketSettings>> BucketSettings(
      const std::string& bucket, const std::string& uuid) override;
  std::unique_ptr<JSONReaderBase> DocsReader() override;
  utils::Result<std::vector<value::FullTextIndex>> FullTextIndexes() override {
    return std::vector<value::FullTextIndex>();
  }
  utils::Result<std::vector<value::ZQLQuery>> Queries() override;
  utils::Result<std::vector<value::DDoc>> Views() override;

 private:
  std::string path_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  std::shared_ptr<SamplesReader> sample_;
};

// Opens and lists the sample set at `path` (a plain path, not a URI), and
// logs the paths it could not visit.
utils::Result<std::unique_ptr<JsonSampleImporter>> CreateJsonSampleImporter(const std::string& path,
                                                                            uint64_t limit_docs,
                                                                            uint64_t skip_docs);

}  // namespace backup::jsondata
