#pragma once
#include <cstdint>
#include <memory>

#include "backup/jsondata/reader.h"
#include "backup/jsondata/samples.h"

namespace backup::jsondata {

// SampleDocsReader queues every file of a sample set's documents directory,
// keyed by its file name (".json" removed). An entry that cannot be read (too
// large, not a regular file, an I/O error) is logged and returned by its Step
// with more = true: it is passed over and fails the run once the rest are
// loaded. It reads the listing it is given,
// which must outlive it; the importer closes the listing. Step on one thread,
// Next on any.
class SampleDocsReader : public JSONReaderBase {
 public:
  SampleDocsReader(std::shared_ptr<const SamplesReader> sample, uint64_t limit_docs,
                   uint64_t skip_docs)
      : sample_(std::move(sample)), limit_docs_(limit_docs), skip_docs_(skip_docs) {}

  StepResult Step() override;

 private:
  std::shared_ptr<const SamplesReader> sample_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  uint64_t files_read_ = 0;
  uint64_t docs_read_ = 0;
};

// The key of a sample document: the path's last element without a ".json" extension.
std::string SampleDocumentKey(const std::string& path);

}  // namespace backup::jsondata
