#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"
#include "backup/utils/result.h"
#include "backup/value/bucket_settings.h"
#include "backup/value/definitions.h"

namespace backup::jsondata {

// An input format of the JSON source: how to read its documents and what else
// it brings (bucket settings, definitions). Called from the plan's thread.
class JsonImporter {
 public:
  virtual ~JsonImporter() = default;
  virtual utils::Error Close() = 0;
  virtual utils::Result<std::shared_ptr<value::BucketSettings>> BucketSettings(
      const std::string& bucket, const std::string& uuid) = 0;
  // A fresh reader over the whole input.
  virtual std::unique_ptr<JSONReaderBase> DocsReader() = 0;
  virtual utils::Result<std::vector<value::FullTextIndex>> FullTextIndexes() = 0;
  virtual utils::Result<std::vector<value::ZQLQuery>> Queries() = 0;
  virtual utils::Result<std::vector<value::DDoc>> Views() = 0;
};

// The "lines" and "list" formats: one file, opened already, documents only.
// Its first reader takes the file; a later one fails with DatasetReadError().
class JsonFileImporter : public JsonImporter {
 public:
  enum class Format { kLines, kList };
  JsonFileImporter(Format format, std::unique_ptr<InputFile> file, uint64_t limit_docs,
                   uint64_t skip_docs)
      : format_(format), file_(std::move(file)), limit_docs_(limit_docs), skip_docs_(skip_docs) {}

  utils::Error Close() override { return {}; }
  utils::Result<std::shared_ptr<value::BucketSettings>> BucketSettings(
      const std::string&, const std::string&) override {
    return std::shared_ptr<value::BucketSettings>();
  }
  std::unique_ptr<JSONReaderBase> DocsReader() override;
  utils::Result<std::vector<value::FullTextIndex>> FullTextIndexes() override {
    return std::vector<value::FullTextIndex>();
  }
  utils::Result<std::vector<value::ZQLQuery>> Queries() override {
    return std::vector<value::ZQLQuery>();
  }
  utils::Result<std::vector<value::DDoc>> Views() override { return std::vector<value::DDoc>(); }

 private:
  Format format_;
  std::unique_ptr<InputFile> file_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
};

}  // namespace backup::jsondata
